#pragma once
// Placing one prepared picture file in its cell.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/imaging.h"
#include "xlsx/workbook.h"

namespace processing {

// The column widths the placements set on the current sheet, by column letter.
using ColumnWidths = std::map<std::string, double>;

inline constexpr double ROW_HEIGHT_FACTOR = 0.75;  // points of row height per pixel shown
inline constexpr double COLUMN_WIDTH_DIVISOR = 7;  // pixels per column-width unit

struct PlacedPicture {
    std::int64_t new_width = 0;  // display width in pixels
    int width = 0;               // pixel size of the placed file
    int height = 0;
};

// Sets the row height and the column width, anchors the picture at the cell shown at
// new_width x img_height, and empties the cell's text; or, for a placement in the cell, makes the
// picture the cell's value, which fits itself to the cell. JPEG, PNG, GIF and BMP files are
// stored as they are; any other format is stored as a PNG of the same pixel size, so that
// spreadsheet programs can show it. A picture stored smaller than the default would store it is
// sized by `shown_size`, the default's size, so that only its pixels differ. Throws on any
// failure; what was done before the failure stays.
PlacedPicture place_picture(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                            const std::string& compressed_path, int img_height,
                            ColumnWidths& column_widths,
                            const xlsx::PicturePlacement& placement = {},
                            const std::optional<imaging::Size>& shown_size = std::nullopt);

// The placements by name, as the command line takes them: "floating", "excel", "wps".
std::optional<xlsx::Placement> placement_by_name(std::string_view name);
std::string_view placement_name(xlsx::Placement placement);
// As the window offers them: "浮动在单元格上（默认）", "嵌入单元格（Excel 365）",
// "嵌入单元格（WPS）".
std::string_view placement_label(xlsx::Placement placement);
// Where a placement in the cell does not show, for the window's note; empty for floating.
std::string_view placement_note(xlsx::Placement placement);
inline constexpr xlsx::Placement PLACEMENTS[] = {xlsx::Placement::Floating, xlsx::Placement::Excel,
                                                 xlsx::Placement::Wps};

}  // namespace processing
