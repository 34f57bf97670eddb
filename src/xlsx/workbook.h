#pragma once
// The workbook layer: a surgical editor of .xlsx packages.
//
// Loading reads the package structure, the workbook, the shared strings and one streamed scan of
// each worksheet, which records compactly what the walk hands out (cells that hold a value,
// hyperlinks); the sheet's markup is not kept in memory. Edits are recorded and applied when the
// changed parts are re-streamed at save; every other zip entry is copied as it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/types.h"

namespace xlsx {

// The most characters (UTF-16 units) a cell can hold; set_cell_text refuses a longer text.
inline constexpr std::size_t MAX_CELL_TEXT = 32767;

// `text` cut at a character boundary to what set_cell_text accepts (counted as stored, after
// control characters are escaped); `text` itself when it fits.
std::string fit_cell_text(std::string_view text);

// The most positions that hold nothing but a hyperlink the walk hands out per sheet: a range
// over a whole sheet covers 17 billion, more than any run could visit.
inline constexpr std::uint64_t MAX_LINKED_POSITIONS = 1 << 20;

// The most shared strings a workbook may hold: a full million rows with a distinct text in each
// of 64 columns. A few megabytes of zip can unfold into hundreds of millions of empty ones, each
// costing memory and time; such a workbook is refused at load.
inline constexpr std::uint64_t MAX_SHARED_STRINGS = std::uint64_t{1} << 26;

// A hyperlink whose range, within the used rectangle, covers more than MAX_LINKED_POSITIONS
// positions: the walk visits only the first of them that hold nothing else.
struct LargeLinkRange {
    std::string ref;  // as written ("A1:XFD1048576")
    std::uint64_t positions = 0;
};

class Workbook;

// One step of a save and the time it took, for the benchmarks to show where the time goes.
struct SaveStage {
    std::string name;
    double seconds = 0;
};

class Worksheet {
  public:
    const std::string& title() const;
    bool is_chartsheet() const;  // chart sheets have no cells
    bool is_hidden() const;      // state "hidden" or "veryHidden" in the workbook

    // Last used row and column (0 for a sheet with no cells), counting stored cells and cells
    // covered by hyperlinks.
    std::uint32_t max_row() const;
    std::uint32_t max_column() const;

    // Hyperlinks whose ranges reach beyond what the walk visits, in document order.
    const std::vector<LargeLinkRange>& large_link_ranges() const;

    // Whether the cell lies in the range an array formula fills (its first cell included):
    // such a cell cannot hold a formula of its own.
    bool in_array_formula(std::uint32_t row, std::uint32_t column) const;

    // Visits the used rectangle row by row, left to right. Only positions that hold something (a
    // stored value, an edit, or a position covered by a hyperlink) are handed to `visit`: every
    // other position of the rectangle is empty and yields nothing, so the cost follows the stored
    // cells. `visit` may edit the cell it is given and any cell visited before it, with their
    // rows and columns (the pass places a cell's picture a few cells later). Cells show the edits
    // made so far. A hyperlink range applies to each of its cells, clipped to the rectangle of the
    // stored cells; at most MAX_LINKED_POSITIONS positions holding only a link are visited per
    // sheet, so that a hostile range cannot make the walk explode. The walk reads what the load
    // recorded: it does not parse the sheet again.
    void walk(const std::function<void(const Cell&)>& visit);

    // The empty text leaves a cell with no value; style, hyperlink and comment stay.
    void set_cell_text(std::uint32_t row, std::uint32_t column, std::string_view text);
    void set_row_height(std::uint32_t row, double points);      // custom height
    void set_column_width(std::uint32_t column, double width);  // custom width
    // The column's width as set, else as stored in the sheet's <col> ranges; nothing when the
    // column has no width of its own (it shows the sheet's default).
    std::optional<double> column_width(std::uint32_t column) const;

    // Anchors a picture at one cell with no offset, shown at width_px x height_px (9525 EMU per
    // pixel), or makes it the cell's value as `placement` says; a picture in its cell is given
    // its own pixel size. The bytes are checked against `format` by their signature; a mismatch
    // throws. A later set_cell_text on the cell replaces a picture in it.
    void add_picture(std::uint32_t row, std::uint32_t column, std::string bytes,
                     core::PictureFormat format, std::int64_t width_px, std::int64_t height_px,
                     const PicturePlacement& placement = {});
    // As above, but the bytes stay in the file at `path` until the save streams them into the
    // package; the file must not change before then. Its leading bytes are checked now.
    void add_picture_file(std::uint32_t row, std::uint32_t column,
                          const std::filesystem::path& path, core::PictureFormat format,
                          std::int64_t width_px, std::int64_t height_px,
                          const PicturePlacement& placement = {});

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

    // Whether the workbook is stored in the strict form of the format (its own namespaces).
    bool is_strict() const;
    // Reads what the workbook already holds of pictures in cells in this form, as the save will
    // append to it (streamed, whatever its size; the save does not read it again): throws Error
    // for a part that is malformed, or that names numbers too far beyond what it holds, so that a
    // run can refuse the workbook before it downloads anything. Nothing for the floating form.
    void check_cell_pictures(Placement form) const;

    // Exactly this sheet is tab-selected afterwards and is the workbook's active tab.
    void set_active_sheet(std::size_t index);

    // Writes a temporary file in the target's folder and renames it into place; on failure no
    // file is left under `path`. Never replaces anything: fails when `path` exists. Unchanged
    // entries are copied without re-compression. `stages`, when given, receives the steps of the
    // save in the order they ran.
    void save(const std::filesystem::path& path, std::vector<SaveStage>* stages = nullptr);

  private:
    struct Impl;
    explicit Workbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace xlsx
