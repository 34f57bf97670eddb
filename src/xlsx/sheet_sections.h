#pragma once
// The rewriters of a worksheet's sections, one per section the edits touch, each owning its own
// state: the first sheet view, the column ranges, the rows and cells, the drawing reference. The
// sheet editor hands each the events of its section and asks each for the elements it adds.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "xlsx/markup_editor.h"
#include "xlsx/model.h"

namespace xlsx::detail {

// What the section rewriters of one worksheet share.
struct SheetContext {
    MarkupEditor& editor;
    const SheetRewrite& rewrite;
    const SheetEdits& edits;
    std::string prefix;  // of the worksheet's root element, used for every element we write
};

using Tag = MarkupEditor::Tag;
using EndTag = MarkupEditor::EndTag;

// A raw attribute value (RawTag::get) as a whole number; `fallback` when it is absent or no number.
std::uint32_t parse_uint(const std::string* text, std::uint32_t fallback);

// The first sheet view: its top-left cell, its first selection, its tab selection.
class ViewsRewriter {
  public:
    explicit ViewsRewriter(const SheetContext& context);
    void start(const Tag& tag);  // <sheetViews>
    void child(const Tag& tag);  // anything inside it
    void end_child(const EndTag& tag);
    // A whole <sheetViews> when the sheet has none and the edits need one.
    void insert_missing();
    bool missing() const { return missing_; }

  private:
    bool wanted() const;
    std::string selection_markup() const;
    std::string new_view_markup() const;

    const SheetContext& c_;
    bool missing_ = false;
    bool seen_first_view_ = false;
    bool in_first_view_ = false;
    bool selection_done_ = false;
};

// Column widths: ranges split around changed columns, new ranges in order.
class ColsRewriter {
  public:
    explicit ColsRewriter(const SheetContext& context);
    void start(const Tag& tag);  // <cols>
    void column(const Tag& tag);
    void end(const EndTag& tag);  // </cols>
    void insert_missing();
    bool missing() const { return missing_; }

  private:
    std::string new_column_markup(std::uint32_t column, double width) const;
    void write_remaining();

    const SheetContext& c_;
    std::map<std::uint32_t, double>::const_iterator next_;
    bool missing_ = false;
};

// Rows and cells of the first sheetData: edited cells replaced, new cells and rows inserted by
// their number, row heights set. Stored rows no edit touches are passed through unparsed.
class SheetDataRewriter {
  public:
    explicit SheetDataRewriter(const SheetContext& context);
    bool seen() const { return seen_; }
    bool inside() const { return inside_; }
    void start(const Tag& tag);  // <sheetData>
    void child(const Tag& tag);  // rows and cells
    void end_child(const EndTag& tag);
    void end(const EndTag& tag);  // </sheetData>
    // The rows of a sheet that had no sheetData to put them in.
    void write_all_rows();
    void after_passthrough(std::uint32_t last_row);
    std::vector<MarkupEditor::Passthrough> untouched_rows() const;

  private:
    bool in_order() const { return c_.rewrite.stored_positions == nullptr; }
    // The value of an edited cell that holds a picture; null for any other cell.
    const CellValue* picture_value(std::uint32_t row, std::uint32_t column) const;
    // Whether an edit of a position the sheet does not store adds a cell there: an empty text
    // adds none.
    bool adds_cell(std::uint32_t row, std::uint32_t column, const std::string& text) const;
    std::string new_cell_markup(std::uint32_t row, std::uint32_t column,
                                const std::string& text) const;
    std::string edited_cell_markup(const Tag& tag, std::uint32_t row, std::uint32_t column,
                                   const std::string& text) const;
    bool row_has_edits(std::uint32_t row) const;
    void write_new_cells_of_row(std::uint32_t row, std::uint32_t before_column);
    void write_new_rows_before(std::uint32_t limit);
    void start_row(const Tag& tag);
    void cell(const Tag& tag);
    // A sheet stored out of order: edits go by number, each new cell and row exactly once.
    void start_row_by_number(const Tag& tag, std::uint32_t row);
    void cell_by_number(const Tag& tag, std::uint32_t row, std::uint32_t column);
    std::string unwritten_cells_of_row(std::uint32_t row, std::uint32_t before_column);

    const SheetContext& c_;
    std::map<std::uint64_t, std::string>::const_iterator cell_it_;
    std::map<std::uint32_t, double>::const_iterator height_it_;
    bool seen_ = false;
    bool inside_ = false;  // in the first sheetData
    bool row_open_ = false;
    std::uint32_t current_row_ = 0;
    std::uint32_t last_column_ = 0;
    // Out of order only: the edited positions and rows the part does not store, in order.
    std::vector<std::uint64_t> new_cells_;
    std::vector<bool> new_cell_written_;
    std::vector<std::uint32_t> new_rows_;
    std::size_t next_new_row_ = 0;
};

// The drawing reference: ours goes where worksheet_order puts it, or takes the place of one whose
// relationship led nowhere.
class DrawingRewriter {
  public:
    explicit DrawingRewriter(const SheetContext& context);
    void find_relationships_prefix(std::string_view root_tag);
    void replace(const Tag& tag);
    void insert_missing();
    bool missing() const { return missing_; }
    bool adds() const { return !c_.rewrite.new_drawing_rel_id.empty(); }

  private:
    const SheetContext& c_;
    std::string rels_prefix_;
    bool missing_ = false;
};

}  // namespace xlsx::detail
