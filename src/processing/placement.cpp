#include "processing/placement.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/double_text.h"
#include "core/log.h"
#include "core/paths.h"
#include "imaging/imaging.h"

namespace processing {
namespace {

std::int64_t display_width(int w, int h, int img_height) {
    if (h == 0) {
        throw std::runtime_error("图片高度为0: " + std::to_string(w) + "x0");
    }
    // The quotient first, then the product: 117 x 39 at 20 gives 59, not 60.
    const double exact = static_cast<double>(w) * (static_cast<double>(img_height) / h);
    if (!std::isfinite(exact) ||
        std::fabs(exact) > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("显示宽度超出范围: " + core::format_double(exact));
    }
    return static_cast<std::int64_t>(exact);  // truncates toward zero
}

void fit_column(xlsx::Worksheet& ws, std::uint32_t column, std::int64_t new_width,
                ColumnWidths& column_widths) {
    const std::string letter = xlsx::column_letter(column);
    const double needed = static_cast<double>(new_width) / COLUMN_WIDTH_DIVISOR;
    const auto entry = column_widths.find(letter);
    // Until a picture of this sheet has set the column, the column's own width in the workbook
    // is where it starts, so a picture never makes a column narrower than it was.
    const std::optional<double> start = entry != column_widths.end()
                                            ? std::optional<double>(entry->second)
                                            : ws.column_width(column);
    const double recorded = start.value_or(0.0);
    // A column with no width at all shows its 0 as a whole number, any width as a double.
    const std::string recorded_text = start ? core::format_double(recorded) : "0";
    if (needed > recorded) {
        core::log_info("更新列 " + letter + " 宽度: " + recorded_text + " -> " +
                       core::format_double(needed));
        column_widths[letter] = needed;
        ws.set_column_width(column, needed);
    } else {
        core::log_info("保持列 " + letter + " 现有宽度: " + recorded_text +
                       "，当前图片所需宽度: " + core::format_double(needed));
    }
}

// The texts of each placement; floating, the first, stands for any value not listed.
struct PlacementTexts {
    xlsx::Placement placement;
    std::string_view name;   // the command line's
    std::string_view label;  // the window's
    std::string_view note;   // where it does not show
};

constexpr PlacementTexts kPlacementTexts[] = {
    {xlsx::Placement::Floating, "floating", "浮动在单元格上（默认）", ""},
    {xlsx::Placement::Excel, "excel", "嵌入单元格（Excel 365）",
     "Excel 2021 及更早版本、LibreOffice 中显示为 #VALUE!"},
    {xlsx::Placement::Wps, "wps", "嵌入单元格（WPS）", "Microsoft Excel 中显示为公式"},
};

const PlacementTexts& texts_of(xlsx::Placement placement) {
    for (const PlacementTexts& texts : kPlacementTexts) {
        if (texts.placement == placement) {
            return texts;
        }
    }
    return kPlacementTexts[0];
}

}  // namespace

PlacedPicture place_picture(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                            const std::string& compressed_path, int img_height,
                            ColumnWidths& column_widths, const xlsx::PicturePlacement& placement,
                            const std::optional<imaging::Size>& shown_size) {
    const imaging::PictureInfo info = imaging::read_picture_info(compressed_path);
    PlacedPicture placed;
    placed.width = shown_size ? shown_size->width : info.width;
    placed.height = shown_size ? shown_size->height : info.height;
    placed.new_width = display_width(placed.width, placed.height, img_height);
    core::log_info("计算显示尺寸: 原始 " + std::to_string(placed.width) + "x" +
                   std::to_string(placed.height) + " -> 显示尺寸 " +
                   std::to_string(placed.new_width) + "x" + std::to_string(img_height));

    ws.set_row_height(cell.row, img_height * ROW_HEIGHT_FACTOR);
    fit_column(ws, cell.column, placed.new_width, column_widths);

    // A picture in its cell fits itself to the cell: it is given its own size.
    const bool floating = placement.form == xlsx::Placement::Floating;
    const std::int64_t width = floating ? placed.new_width : placed.width;
    const std::int64_t height = floating ? img_height : placed.height;
    if (xlsx::stores_as_is(info.format)) {
        // The bytes stay in the file until the save streams them into the package.
        ws.add_picture_file(cell.row, cell.column, core::to_path(compressed_path), info.format,
                            width, height, placement);
    } else {
        // Every other picture is converted to PNG.
        ws.add_picture(cell.row, cell.column, imaging::encode_as_png(compressed_path),
                       core::PictureFormat::Png, width, height, placement);
    }
    // A picture in its cell is the cell's value already.
    if (floating) {
        ws.set_cell_text(cell.row, cell.column, "");
    }
    return placed;
}

std::optional<xlsx::Placement> placement_by_name(std::string_view name) {
    for (const xlsx::Placement placement : PLACEMENTS) {
        if (placement_name(placement) == name) {
            return placement;
        }
    }
    return std::nullopt;
}

std::string_view placement_name(xlsx::Placement placement) { return texts_of(placement).name; }

std::string_view placement_label(xlsx::Placement placement) { return texts_of(placement).label; }

std::string_view placement_note(xlsx::Placement placement) { return texts_of(placement).note; }

}  // namespace processing
