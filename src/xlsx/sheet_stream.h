#pragma once
// Streaming readers of worksheet and shared-string parts: memory stays flat whatever the number
// of cells.
#include <cstdint>
#include <string>
#include <vector>

#include "xlsx/model.h"
#include "xlsx/package.h"
#include "xlsx/shared_strings.h"
#include "xlsx/workbook.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

// Refuses (RefusedError) a part that holds, or says it holds, more than `max_strings` strings.
SharedStrings read_shared_strings(const Package& package, std::size_t index,
                                  std::uint64_t max_strings = MAX_SHARED_STRINGS);

// The one pass over a worksheet at load: the cells with a value, used range of the stored cells,
// hyperlinks, drawing, first sheet view. Checks cell references and shared-string indexes on the
// way.
SheetScan scan_sheet(const Package& package, std::size_t index, std::size_t shared_count);

}  // namespace xlsx::detail
