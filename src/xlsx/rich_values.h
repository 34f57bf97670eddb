#pragma once
// Excel's in-cell pictures: a cell's vm names a value-metadata block of xl/metadata.xml, whose
// record names an XLRICHVALUE future-metadata block, which names a rich value of rdrichvalue.xml,
// whose first value names a relationship of richValueRel.xml, which leads to the picture. The
// rich values a save adds are appended to whatever these parts hold; nothing there is renumbered,
// so the cells that already use them keep their meaning.
#include <cstdint>
#include <string>
#include <vector>

namespace xlsx::detail {

// One rich value to add: the picture relationship it shows (an index into the relationships
// added) and its alternative text.
struct NewRichValue {
    std::size_t picture = 0;
    std::string alt_text;
};

// The workbook's rich-data parts as stored; an absent part is the empty text.
struct RichDataParts {
    std::string metadata;    // sheet metadata
    std::string values;      // rich values
    std::string structures;  // their structures
    std::string relations;   // the relationships the values name by index
};

struct RichDataAppend {
    RichDataParts parts;                        // the new contents of all four parts
    std::vector<std::uint32_t> value_metadata;  // the cell's vm for each new rich value
};

// Appends one rich value per entry of `values`, and to the relations part one entry for each of
// `rel_ids` (image relationships of the relations part's own relationships, added by the caller).
// Throws Error for a stored part that is malformed.
RichDataAppend append_rich_values(const RichDataParts& stored,
                                  const std::vector<std::string>& rel_ids,
                                  const std::vector<NewRichValue>& values);

// The rich-value types part, the same in every workbook Excel writes.
std::string rich_value_types_part();

}  // namespace xlsx::detail
