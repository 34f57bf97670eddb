#pragma once
// The workbook layer: a surgical editor of .xlsx packages.
//
// Loading reads the package structure, the workbook, the shared strings and a first streamed
// scan of each worksheet (dimension, hyperlinks); cell data is not kept in memory. Edits are
// recorded and applied when the changed parts are re-streamed at save; every other zip entry is
// copied as it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx {

// Every failure of the layer; what() is a clear text fit to be shown to a user.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class CellKind { Empty, Text, Number, Boolean, Error, Formula };

struct Hyperlink {
    std::string target;    // external target address; empty for a link into the workbook
    std::string location;  // location inside the workbook, if any
};

// A snapshot of one cell as stored in the loaded workbook.
struct Cell {
    std::uint32_t row = 0;     // 1-based
    std::uint32_t column = 0;  // 1-based
    CellKind kind = CellKind::Empty;
    // Text cells: the text (rich runs joined, phonetic runs left out). Formula cells: "=" and the
    // formula. Numbers, booleans and errors: their stored text ("3.5", "TRUE", "#N/A").
    std::string value;
    std::optional<Hyperlink> hyperlink;

    bool is_text() const { return kind == CellKind::Text; }
    std::string coordinate() const;  // "C5"
};

enum class ImageFormat { Jpeg, Png, Gif, Bmp };

// The most characters (UTF-16 units) a cell can hold; set_cell_text refuses a longer text.
inline constexpr std::size_t MAX_CELL_TEXT = 32767;

// `text` cut at a character boundary to what set_cell_text accepts (counted as stored, after
// control characters are escaped); `text` itself when it fits.
std::string fit_cell_text(std::string_view text);

// "A" for 1, "AA" for 27, "XFD" for 16384. Throws Error outside 1..16384.
std::string column_letter(std::uint32_t column);
// 1 for "A"; throws Error for anything that is no column name.
std::uint32_t column_index(std::string_view letters);
// "C5" -> {5, 3}; throws Error for a bad reference.
std::pair<std::uint32_t, std::uint32_t> parse_reference(std::string_view reference);
std::string make_reference(std::uint32_t row, std::uint32_t column);

class Workbook;

class Worksheet {
  public:
    const std::string& title() const;
    bool is_chartsheet() const;  // chart sheets have no cells
    bool is_hidden() const;      // state "hidden" or "veryHidden" in the workbook

    // Last used row and column (0 for a sheet with no cells), counting stored cells and cells
    // covered by hyperlinks.
    std::uint32_t max_row() const;
    std::uint32_t max_column() const;

    // Visits the used rectangle row by row, left to right. Only positions that hold something (a
    // stored cell, or a position covered by a hyperlink) are handed to `visit`: every other
    // position of the rectangle is empty and yields nothing, so the cost follows the stored
    // cells. `visit` may edit the cell it is given, its row and its column. Cells show the edits
    // made so far. A hyperlink range applies to each of its cells, clipped to the rectangle of the
    // stored cells (and at most 1,048,576 linked positions per sheet), so that a hostile range
    // cannot make the walk explode.
    void walk(const std::function<void(const Cell&)>& visit);

    // The empty text leaves a cell with no value; style, hyperlink and comment stay.
    void set_cell_text(std::uint32_t row, std::uint32_t column, std::string_view text);
    void set_row_height(std::uint32_t row, double points);      // custom height
    void set_column_width(std::uint32_t column, double width);  // custom width
    // The column's width as set, else as stored in the sheet's <col> ranges; nothing when the
    // column has no width of its own (it shows the sheet's default).
    std::optional<double> column_width(std::uint32_t column) const;

    // Anchors a picture at one cell with no offset, shown at width_px x height_px (9525 EMU per
    // pixel). The bytes are checked against `format` by their signature; a mismatch throws.
    void add_picture(std::uint32_t row, std::uint32_t column, std::string bytes, ImageFormat format,
                     std::int64_t width_px, std::int64_t height_px);
    // As above, but the bytes stay in the file at `path` until the save streams them into the
    // package; the file must not change before then. Its leading bytes are checked now.
    void add_picture_file(std::uint32_t row, std::uint32_t column,
                          const std::filesystem::path& path, ImageFormat format,
                          std::int64_t width_px, std::int64_t height_px);

    // Sets the first sheet view's top-left cell and its first selection's active cell and range.
    void set_view(std::string_view top_left, std::string_view active_cell, std::string_view sqref);

    ~Worksheet();
    Worksheet(const Worksheet&) = delete;
    Worksheet& operator=(const Worksheet&) = delete;

  private:
    friend class Workbook;
    struct Impl;
    explicit Worksheet(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class Workbook {
  public:
    // Throws Error: not a zip, truncated, encrypted or legacy .xls (compound file), missing
    // workbook part, malformed XML, shared-string index out of range, bad references, zip bomb.
    // The file is only ever opened for reading.
    static Workbook load(const std::filesystem::path& path);

    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;
    ~Workbook();

    std::size_t sheet_count() const;
    std::vector<std::string> sheet_titles() const;  // workbook order
    Worksheet& sheet(std::size_t index);
    Worksheet* sheet_by_title(std::string_view title);  // nullptr when there is none

    // Exactly this sheet is tab-selected afterwards and is the workbook's active tab.
    void set_active_sheet(std::size_t index);

    // Writes a temporary file in the target's folder and renames it into place; on failure no
    // file is left under `path`. Never replaces anything: fails when `path` exists. Unchanged
    // entries are copied without re-compression.
    void save(const std::filesystem::path& path);

  private:
    struct Impl;
    explicit Workbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace xlsx
