#pragma once
// Excel's in-cell pictures: a cell's vm names a value-metadata block of xl/metadata.xml, whose
// record names an XLRICHVALUE future-metadata block, which names a rich value of rdrichvalue.xml,
// whose first value names a relationship of richValueRel.xml, which leads to the picture. The
// rich values a save adds are appended to whatever these parts hold, which are read as they
// stream whatever their size; nothing there is renumbered, so the cells that already use them
// keep their meaning, and what is added is numbered past every number already named, so that a
// reference to nothing keeps leading nowhere.
#include <cstdint>
#include <string>

namespace xlsx::detail {

// The most blocks, values or relationships a save adds to stand in for numbers a workbook names
// but does not hold, so that its new ones come after them: a workbook that names numbers further
// beyond what it holds is refused.
inline constexpr std::uint64_t MAX_PLACEHOLDERS = std::uint64_t{1} << 16;
// The most record types the metadata may name, and structures with relationship keys the
// structures part may hold: real workbooks have a handful of each, and what is read of each is
// kept while the parts stream.
inline constexpr std::uint64_t MAX_RICH_KINDS = std::uint64_t{1} << 16;

// The rich-value types part, the same in every workbook Excel writes.
std::string rich_value_types_part();

}  // namespace xlsx::detail
