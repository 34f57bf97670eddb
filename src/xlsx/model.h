#pragma once
// What the layer keeps of each sheet: the findings of the load scan and the log of edits that
// the save applies while re-streaming the sheet.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/types.h"

namespace xlsx::detail {

// Row-major order of positions.
inline std::uint64_t cell_key(std::uint32_t row, std::uint32_t column) {
    return (static_cast<std::uint64_t>(row) << 16) | column;
}
inline std::uint32_t key_row(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 16); }
inline std::uint32_t key_column(std::uint64_t key) {
    return static_cast<std::uint32_t>(key & 0xFFFF);
}

struct PictureEdit {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    core::PictureFormat format = core::PictureFormat::Png;
    std::string bytes;           // the encoded picture, unless it stays in `file`
    std::filesystem::path file;  // streamed at save when not empty
    std::int64_t width_px = 0;
    std::int64_t height_px = 0;
    Placement placement = Placement::Floating;
    std::string alt_text;  // of a picture in its cell
};

// What a cell that holds a picture as its value is written with: its type, its value metadata
// (Excel's form), its formula (WPS's form) and its cached value, all unescaped.
struct CellValue {
    std::string type;
    std::string value_metadata;
    std::string formula;
    std::string value;
};

struct ViewEdit {
    std::string top_left;
    std::string active_cell;
    std::string sqref;
};

struct SheetEdits {
    std::map<std::uint64_t, std::string> cells;  // cell_key -> new text (already sanitized)
    std::map<std::uint32_t, double> row_heights;
    std::map<std::uint32_t, double> column_widths;
    std::vector<PictureEdit> pictures;
    // cell_key -> the picture of `pictures` that is the cell's value; a cell's later text takes
    // its place.
    std::map<std::uint64_t, std::size_t> cell_pictures;
    std::optional<ViewEdit> view;
    std::optional<bool> tab_selected;  // set only when it differs from the stored state

    bool sheet_xml_changes(bool has_drawing) const {
        return !cells.empty() || !row_heights.empty() || !column_widths.empty() || view ||
               tab_selected || (!pictures.empty() && !has_drawing);
    }
};

struct RawHyperlink {
    std::string ref;
    std::string rel_id;
    std::string location;
};

// A <col> element's stored width, for the columns min..max.
struct ColumnSpan {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    double width = 0;
};

// A stored cell that holds a value, as the load's scan records it for the walk: 12 bytes whatever
// its text, so a big sheet costs little beyond its strings.
struct StoredCell {
    std::uint32_t row = 0;
    std::uint16_t column = 0;
    CellKind kind = CellKind::Empty;
    bool shared = false;  // the value is shared string number `at`
    // Shared-string index, or where the value lies in SheetScan::texts: its length as a base-128
    // number (7 bits a byte, low first, high bit set on all but the last), then its bytes.
    std::uint32_t at = 0;
};
static_assert(sizeof(StoredCell) <= 12);

// Appends a value to a sheet's text store as StoredCell::at describes.
inline void append_stored_text(std::string& texts, std::string_view text) {
    std::size_t length = text.size();
    do {
        const auto low = static_cast<unsigned char>(length & 0x7F);
        length >>= 7;
        texts.push_back(static_cast<char>(length ? low | 0x80 : low));
    } while (length);
    texts.append(text);
}
// The value stored at `at` by append_stored_text.
inline std::string_view stored_text(const std::string& texts, std::uint32_t at) {
    std::size_t length = 0;
    int shift = 0;
    unsigned char byte = 0;
    do {
        byte = static_cast<unsigned char>(texts[at++]);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        shift += 7;
    } while (byte & 0x80);
    return std::string_view(texts).substr(at, length);
}

// A hyperlink's range, clipped to the sheet's stored cells; `link` numbers its target.
struct LinkRange {
    std::uint32_t first_row = 0;
    std::uint32_t first_column = 0;
    std::uint32_t last_row = 0;
    std::uint32_t last_column = 0;
    std::uint32_t link = 0;

    std::uint64_t positions() const {
        return std::uint64_t{last_row - first_row + 1} * (last_column - first_column + 1);
    }
};

// Where a stored row's element lies in the inflated part, so that a save can pass the rows it
// does not touch through without parsing them again.
struct RowSpan {
    std::uint32_t row = 0;
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
};

// The range of an array formula, as its first cell's formula names it.
struct ArrayRange {
    std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
};

struct SheetScan {
    std::uint32_t max_row = 0;  // stored cells only
    std::uint32_t max_column = 0;
    // The cells with a value, in row-major order (of a position stored twice, the first).
    std::vector<StoredCell> cells;
    std::string texts;  // the values of cells that do not use the shared strings, end to end
    // Whether rows and the cells in each row are stored in ascending order, as the format asks.
    // When they are not, the rewrite needs to know every stored position beforehand.
    bool in_order = true;
    std::vector<std::uint64_t> stored_positions;  // every <c>, sorted; only when not in order
    std::vector<std::uint32_t> stored_rows;       // every <row>, sorted; only when not in order
    std::vector<RowSpan> row_spans;  // the rows of the first sheetData; only when in order
    std::vector<RawHyperlink> hyperlinks;
    std::vector<ArrayRange> array_ranges;
    std::string drawing_rel_id;
    std::vector<ColumnSpan> columns;  // in stored order
    bool has_sheet_views = false;
    bool tab_selected = false;  // of the first sheet view
    bool utf8 = true;
    // The highest value-metadata block a cell names (vm), 0 when none does: blocks a save adds
    // are numbered past it, so that a cell naming a block that is not there keeps naming none.
    std::uint64_t highest_value_metadata = 0;
};

// What a worksheet (or chart sheet) rewrite needs besides the edits.
struct SheetRewrite {
    const SheetEdits* edits = nullptr;
    bool chartsheet = false;
    std::string new_drawing_rel_id;  // add <drawing r:id=.../> when not empty
    bool strict = false;             // namespace for a relationships declaration we may add
    // The stored rows and where they lie, when the sheet stores them in order: the rows that no
    // edit touches are passed through without being parsed.
    const std::vector<RowSpan>* row_spans = nullptr;
    // Every stored cell position and row, when the sheet stores them out of order: edits then go
    // in by number, so the result never holds a row or cell twice.
    const std::vector<std::uint64_t>* stored_positions = nullptr;
    const std::vector<std::uint32_t>* stored_rows = nullptr;
    // The values of the edited cells that hold a picture, by cell key; none when null.
    const std::map<std::uint64_t, CellValue>* cell_values = nullptr;
};

}  // namespace xlsx::detail
