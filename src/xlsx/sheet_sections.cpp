/*
 * Merges a sheet's edits into its markup as the tags stream by: views, column widths, rows with
 * their cells, and the drawing. The rewriters keep flags and positions for what is still
 * unwritten, so a stored element is changed in place and an absent one is inserted once, at the
 * point the caller picks. Rows and cells take one of two paths. When in_order() holds, the sorted
 * edits are merged through iterators that only move forward; otherwise new cells and rows are
 * worked out beforehand from the stored positions and looked up by number.
 */
#include "xlsx/sheet_sections.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "xlsx/format.h"

namespace xlsx::detail {

namespace {

// Serves as an open upper limit for rows and columns and, in write_new_rows_before, as the mark
// that no edit is left.
constexpr std::uint32_t LAST = std::numeric_limits<std::uint32_t>::max();

// The lowest and highest column a row's spans hint names.
std::pair<std::uint32_t, std::uint32_t> spans_bounds(const std::string& spans) {
    // The starting values are crossed, so a blank hint yields lo above hi and covers no column.
    // The hint 2:5 8:9 gives 2 and 9; the gap between the ranges is lost.
    std::uint32_t lo = LAST, hi = 0;
    for (std::size_t at = 0; at < spans.size();) {
        auto space = spans.find(' ', at);
        if (space == std::string::npos) {
            space = spans.size();
        }
        const std::string range = spans.substr(at, space - at);
        const auto colon = range.find(':');
        const std::string a = range.substr(0, colon);
        // A range without a colon is a single column: 4 counts as 4:4.
        const std::string b = colon == std::string::npos ? a : range.substr(colon + 1);
        lo = std::min(lo, parse_uint(&a, 0));
        hi = std::max(hi, parse_uint(&b, 0));
        at = space + 1;
    }
    return {lo, hi};
}

}  // namespace

// Reads the leading digits, so 12x gives 12. A null text, one that does not begin with a digit, or
// a number too big for 32 bits gives the fallback.
std::uint32_t parse_uint(const std::string* text, std::uint32_t fallback) {
    if (!text) {
        return fallback;
    }
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    return ec == std::errc() ? value : fallback;
}

// --- sheet views ------------------------------------------------------------------------------

ViewsRewriter::ViewsRewriter(const SheetContext& context) : c_(context) {
    // A view is created for a view edit or to select the tab. A tab_selected of false creates
    // none, because a missing view is not selected anyway.
    missing_ = !c_.rewrite.chartsheet &&
               (c_.edits.view.has_value() || c_.edits.tab_selected.value_or(false));
}

// A chartsheet has no cells to select or scroll to, but its tab can still be selected, so
// tab_selected is tested separately from this.
bool ViewsRewriter::wanted() const { return c_.edits.view.has_value() && !c_.rewrite.chartsheet; }

// Dereferences the view edit, so callers check wanted() first.
std::string ViewsRewriter::selection_markup() const {
    const ViewEdit& view = *c_.edits.view;
    return "<" + c_.prefix + "selection activeCell=\"" + escape_xml(view.active_cell) +
           "\" sqref=\"" + escape_xml(view.sqref) + "\"/>";
}

std::string ViewsRewriter::new_view_markup() const {
    std::string markup = "<" + c_.prefix + "sheetView";
    if (c_.edits.tab_selected.value_or(false)) {
        markup += " tabSelected=\"1\"";
    }
    if (wanted()) {
        markup += " topLeftCell=\"" + escape_xml(c_.edits.view->top_left) + "\"";
    }
    // workbookViewId is a required attribute; 0 refers to the first workbook view.
    markup += " workbookViewId=\"0\"";
    if (wanted()) {
        markup += ">" + selection_markup() + "</" + c_.prefix + "sheetView>";
    } else {
        markup += "/>";
    }
    return markup;
}

void ViewsRewriter::start(const Tag& tag) {
    // Cleared even if nothing changes: the element exists, and insert_missing must not write a
    // second one.
    missing_ = false;
    // A self-closing sheetViews has no sheetView for child to edit, so a complete new view goes in
    // here.
    if (tag.self_closing && (wanted() || c_.edits.tab_selected.value_or(false))) {
        RawTag open(tag.raw);
        open.set_self_closing(false);
        c_.editor.replace_element(tag, open.str() + new_view_markup() + "</" + open.name() + ">");
    }
}

void ViewsRewriter::child(const Tag& tag) {
    MarkupEditor& e = c_.editor;
    if (tag.depth == 3 && tag.local == "sheetView" && !seen_first_view_) {
        // Set before the early return, so a later sheetView is not mistaken for the first.
        // in_first_view_ stays false for a self-closing view, which has no children to look
        // through.
        seen_first_view_ = true;
        in_first_view_ = !tag.self_closing;
        if (!wanted() && !c_.edits.tab_selected) {
            return;
        }
        RawTag view(tag.raw);
        if (wanted()) {
            view.set("topLeftCell", escape_xml(c_.edits.view->top_left));
        }
        // Without a value the attribute stays as stored; true sets it and false removes it.
        if (c_.edits.tab_selected) {
            if (*c_.edits.tab_selected) {
                view.set("tabSelected", "1");
            } else {
                view.remove("tabSelected");
            }
        }
        // A view without children must be opened to hold the selection, and is closed again here
        // because the original has no end tag to copy.
        if (tag.self_closing && wanted()) {
            view.set_self_closing(false);
            selection_done_ = true;
            e.copy_to(tag.begin);
            e.write(view.str() + selection_markup() + "</" + view.name() + ">");
            e.skip_to(tag.end);
            return;
        }
        e.copy_to(tag.begin);
        e.write(view.str());
        e.skip_to(tag.end);
        return;
    }
    if (tag.depth != 4 || !in_first_view_ || !wanted() || selection_done_) {
        return;
    }
    if (tag.local == "selection") {
        // Further selection elements, such as those of other panes, then pass through unchanged.
        selection_done_ = true;
        RawTag selection(tag.raw);
        selection.set("activeCell", escape_xml(c_.edits.view->active_cell));
        selection.set("sqref", escape_xml(c_.edits.view->sqref));
        e.copy_to(tag.begin);
        e.write(selection.str());
        e.skip_to(tag.end);
    } else if (tag.local == "pivotSelection" || tag.local == "extLst") {
        // The schema puts selection before pivotSelection and extLst, so meeting one of these
        // first means the new selection has to go in ahead of it.
        selection_done_ = true;
        e.copy_to(tag.begin);
        e.write(selection_markup());
    }
}

void ViewsRewriter::end_child(const EndTag& tag) {
    if (tag.depth != 3 || !in_first_view_) {
        return;
    }
    in_first_view_ = false;
    // No child gave the selection a place, for instance in a view that holds just a pane, so it
    // goes right before the closing tag.
    if (wanted() && !selection_done_) {
        c_.editor.copy_to(tag.begin);
        c_.editor.write(selection_markup());
        selection_done_ = true;
    }
}

void ViewsRewriter::insert_missing() {
    if (!missing_) {
        return;
    }
    missing_ = false;
    c_.editor.write("<" + c_.prefix + "sheetViews>" + new_view_markup() + "</" + c_.prefix +
                    "sheetViews>");
}

// --- columns ----------------------------------------------------------------------------------

ColsRewriter::ColsRewriter(const SheetContext& context)
    : c_(context), next_(context.edits.column_widths.begin()) {
    missing_ = !c_.rewrite.chartsheet && !c_.edits.column_widths.empty();
}

std::string ColsRewriter::new_column_markup(std::uint32_t column, double width) const {
    return "<" + c_.prefix + "col min=\"" + std::to_string(column) + "\" max=\"" +
           std::to_string(column) + "\" width=\"" + format_number(width) + "\" customWidth=\"1\"/>";
}

// Continues from next_, which column also advances, so a width already written there is not
// repeated.
void ColsRewriter::write_remaining() {
    for (; next_ != c_.edits.column_widths.end(); ++next_) {
        c_.editor.write(new_column_markup(next_->first, next_->second));
    }
}

void ColsRewriter::start(const Tag& tag) {
    missing_ = false;
    const auto& widths = c_.edits.column_widths;
    if (tag.self_closing && !widths.empty()) {
        RawTag open(tag.raw);
        open.set_self_closing(false);
        std::string markup = open.str();
        for (const auto& [column, width] : widths) {
            markup += new_column_markup(column, width);
        }
        c_.editor.replace_element(tag, markup + "</" + open.name() + ">");
        // Marks the widths as written, so write_remaining has nothing left to add.
        next_ = widths.end();
    }
}

void ColsRewriter::column(const Tag& tag) {
    const auto& widths = c_.edits.column_widths;
    if (widths.empty()) {
        return;
    }
    RawTag original(tag.raw);
    const std::uint32_t min = parse_uint(original.get("min"), 0);
    // A max that is missing, unreadable or below min counts as min, so the range covers at least
    // one column.
    const std::uint32_t max = std::max(min, parse_uint(original.get("max"), min));
    // Columns count from 1, so 0 stands for a missing or unreadable min; such an element is left
    // alone.
    if (min == 0) {
        return;
    }
    std::string markup;
    // Widths below min fall in the gap before this range and need col elements of their own. This
    // relies on the stored ranges coming in ascending order, as next_ never goes back.
    for (; next_ != widths.end() && next_->first < min; ++next_) {
        markup += new_column_markup(next_->first, next_->second);
    }
    const bool splits = next_ != widths.end() && next_->first <= max;
    if (!splits) {
        // No changed column lies in this range, so the original element follows the new ones
        // unaltered.
        if (!markup.empty()) {
            c_.editor.copy_to(tag.begin);
            c_.editor.write(markup);
        }
        return;
    }
    // Split the range around each changed column; every piece keeps the range's settings.
    const auto piece = [&](std::uint32_t from, std::uint32_t to, const double* width) {
        RawTag copy = original;
        // replace_element takes the place of the whole original element, so the pieces must be
        // complete without an end tag.
        copy.set_self_closing(true);
        copy.set("min", std::to_string(from));
        copy.set("max", std::to_string(to));
        if (width) {
            copy.set("width", format_number(*width));
            copy.set("customWidth", "1");
        }
        markup += copy.str();
    };
    // next is the first column not yet covered. A range 2 to 6 with new widths for 3 and 4 becomes
    // 2, 3, 4 and 5 to 6: the pieces for 3 and 4 get the new widths, the outer two keep the old
    // one.
    std::uint32_t next = min;
    for (; next_ != widths.end() && next_->first <= max; ++next_) {
        if (next_->first > next) {
            piece(next, next_->first - 1, nullptr);
        }
        piece(next_->first, next_->first, &next_->second);
        next = next_->first + 1;
    }
    if (next <= max) {
        piece(next, max, nullptr);
    }
    c_.editor.replace_element(tag, markup);
}

void ColsRewriter::end(const EndTag& tag) {
    if (c_.edits.column_widths.empty()) {
        return;
    }
    // Widths to the right of the last stored range are appended before the closing tag.
    c_.editor.copy_to(tag.begin);
    write_remaining();
}

void ColsRewriter::insert_missing() {
    if (!missing_) {
        return;
    }
    missing_ = false;
    c_.editor.write("<" + c_.prefix + "cols>");
    write_remaining();
    c_.editor.write("</" + c_.prefix + "cols>");
}

// --- rows and cells ---------------------------------------------------------------------------

SheetDataRewriter::SheetDataRewriter(const SheetContext& context)
    : c_(context),
      cell_it_(context.edits.cells.begin()),
      height_it_(context.edits.row_heights.begin()) {
    // The lists built below serve the path by number; the in-order path needs just the two
    // iterators.
    if (in_order()) {
        return;
    }
    const auto& stored = *c_.rewrite.stored_positions;
    const auto& rows = *c_.rewrite.stored_rows;
    for (const auto& [key, text] : c_.edits.cells) {
        // An edit at a stored position is applied when its cell comes by, and an edit that adds
        // nothing is dropped here. The binary searches need both stored lists sorted.
        if (adds_cell(key_row(key), key_column(key), text) &&
            !std::binary_search(stored.begin(), stored.end(), key)) {
            // Keys keep the order of edits.cells. It must ascend by row and then column, because
            // later lookups use lower_bound on this list.
            new_cells_.push_back(key);
        }
    }
    new_cell_written_.assign(new_cells_.size(), false);
    for (const std::uint64_t key : new_cells_) {
        // Collects rows with a new cell or a height, then takes away the stored ones. New cells in
        // rows 2 and 5 and a height for 5, with row 2 stored, leave just row 5 to create.
        new_rows_.push_back(key_row(key));
    }
    for (const auto& [row, height] : c_.edits.row_heights) {
        new_rows_.push_back(row);
    }
    std::sort(new_rows_.begin(), new_rows_.end());
    new_rows_.erase(std::unique(new_rows_.begin(), new_rows_.end()), new_rows_.end());
    std::erase_if(new_rows_, [&](std::uint32_t row) {
        return std::binary_search(rows.begin(), rows.end(), row);
    });
}

std::vector<MarkupEditor::Passthrough> SheetDataRewriter::untouched_rows() const {
    std::vector<MarkupEditor::Passthrough> passes;
    // Copying rows unread takes their byte spans and ascending row numbers; lacking either, the
    // rows are handled tag by tag.
    if (!c_.rewrite.row_spans || !in_order() || c_.rewrite.chartsheet) {
        return passes;
    }
    std::vector<std::uint32_t> edited;
    for (const auto& [key, text] : c_.edits.cells) {
        edited.push_back(key_row(key));
    }
    for (const auto& [row, height] : c_.edits.row_heights) {
        edited.push_back(row);
    }
    std::sort(edited.begin(), edited.end());
    edited.erase(std::unique(edited.begin(), edited.end()), edited.end());
    // Walks the sorted edited rows and the stored rows side by side. With rows 1, 2, 5 and 6
    // stored and an edit in row 3, rows 1 and 2 form one range, row 5 is left out because row 3
    // must be written before it, and row 6 starts a new range.
    std::size_t next = 0;
    bool extend = false;  // the previous stored row was passed through
    for (const RowSpan& span : *c_.rewrite.row_spans) {
        bool touched = false;
        // An edit of this row, or of a row not stored that goes before it.
        while (next < edited.size() && edited[next] <= span.row) {
            touched = true;
            ++next;
        }
        if (touched) {
            extend = false;
            continue;
        }
        // Widened before adding, so the sum cannot wrap at 32 bits.
        const std::uint64_t end = std::uint64_t{span.begin} + span.size;
        if (extend) {
            // Joins neighbouring rows, and whatever lies between them, into one range.
            passes.back().end = end;
            passes.back().last_row = span.row;
        } else {
            passes.push_back({span.begin, end, span.row});
        }
        extend = true;
    }
    return passes;
}

void SheetDataRewriter::after_passthrough(std::uint32_t last_row) {
    // After a block ending at row 9, a row without r is then taken as row 10.
    current_row_ = last_row;
    last_column_ = 0;
}

namespace {

// Element content keeps its quotes: a DISPIMG formula is written as WPS writes it.
std::string escape_content(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return out;
}

// A cell whose value is a picture: its type, metadata, formula and cached value.
std::string picture_cell_markup(RawTag cell, const CellValue& value) {
    cell.set_self_closing(false);
    cell.set("t", escape_xml(value.type));
    // New cells carry no vm and edited_cell_markup has removed the old one, so an empty value
    // leaves the cell without it.
    if (!value.value_metadata.empty()) {
        cell.set("vm", escape_xml(value.value_metadata));
    }
    const std::string p = cell.prefix();
    std::string markup = cell.str();
    // The formula is optional, but the cached value is written even when it is empty.
    if (!value.formula.empty()) {
        markup += "<" + p + "f>" + escape_content(value.formula) + "</" + p + "f>";
    }
    markup += "<" + p + "v>" + escape_content(value.value) + "</" + p + "v></" + cell.name() + ">";
    return markup;
}

}  // namespace

// Null means that the edit is plain text. Otherwise the pointer leads into the cell_values map and
// is good as long as that entry is.
const CellValue* SheetDataRewriter::picture_value(std::uint32_t row, std::uint32_t column) const {
    const auto* values = c_.rewrite.cell_values;
    if (!values) {
        return nullptr;
    }
    const auto it = values->find(cell_key(row, column));
    return it == values->end() ? nullptr : &it->second;
}

// Empty text clears a cell, so where none is stored there is nothing to write, unless a picture
// takes that position.
bool SheetDataRewriter::adds_cell(std::uint32_t row, std::uint32_t column,
                                  const std::string& text) const {
    return !text.empty() || picture_value(row, column);
}

std::string SheetDataRewriter::new_cell_markup(std::uint32_t row, std::uint32_t column,
                                               const std::string& text) const {
    const std::string& p = c_.prefix;
    // A picture takes precedence over the text of the edit.
    if (const CellValue* value = picture_value(row, column)) {
        return picture_cell_markup(RawTag("<" + p + "c r=\"" + make_reference(row, column) + "\">"),
                                   *value);
    }
    // The text sits inside the cell, so the shared strings need no new entry. xml:space keeps
    // leading and trailing blanks.
    return "<" + p + "c r=\"" + make_reference(row, column) + "\" t=\"inlineStr\"><" + p + "is><" +
           p + "t xml:space=\"preserve\">" + escape_xml(text) + "</" + p + "t></" + p + "is></" +
           p + "c>";
}

std::string SheetDataRewriter::edited_cell_markup(const Tag& tag, std::uint32_t row,
                                                  std::uint32_t column,
                                                  const std::string& text) const {
    RawTag cell(tag.raw);
    // The value's type and metadata go with the old value; style and the rest stay.
    cell.remove("t");
    cell.remove("cm");
    cell.remove("vm");
    // Written out even if the stored cell had no r and got its position by counting.
    cell.set("r", make_reference(row, column));
    if (const CellValue* value = picture_value(row, column)) {
        return picture_cell_markup(std::move(cell), *value);
    }
    // Clearing drops the content but keeps the cell, as it may carry a style.
    if (text.empty()) {
        cell.set_self_closing(true);
        return cell.str();
    }
    cell.set_self_closing(false);
    cell.set("t", "inlineStr");
    const std::string p = cell.prefix();
    return cell.str() + "<" + p + "is><" + p + "t xml:space=\"preserve\">" + escape_xml(text) +
           "</" + p + "t></" + p + "is></" + cell.name() + ">";
}

// Looks at the next unwritten edit alone, so the answer holds only on the in-order path and once
// the edits of earlier rows are used up.
bool SheetDataRewriter::row_has_edits(std::uint32_t row) const {
    return cell_it_ != c_.edits.cells.end() && key_row(cell_it_->first) == row;
}

// Writes the new cells left of before_column, which is itself excluded; LAST takes the rest of the
// row. In order, it also steps past edits that write nothing, or cell_it_ would stall on them and
// hide the later ones.
void SheetDataRewriter::write_new_cells_of_row(std::uint32_t row, std::uint32_t before_column) {
    if (!in_order()) {
        c_.editor.write(unwritten_cells_of_row(row, before_column));
        return;
    }
    std::string markup;
    for (; cell_it_ != c_.edits.cells.end() && key_row(cell_it_->first) == row &&
           key_column(cell_it_->first) < before_column;
         ++cell_it_) {
        if (adds_cell(row, key_column(cell_it_->first), cell_it_->second)) {
            markup += new_cell_markup(row, key_column(cell_it_->first), cell_it_->second);
        }
    }
    c_.editor.write(markup);
}

std::string SheetDataRewriter::unwritten_cells_of_row(std::uint32_t row,
                                                      std::uint32_t before_column) {
    std::string markup;
    // Real columns start at 1, so a key with column 0 finds the row's first new cell.
    const auto first = std::lower_bound(new_cells_.begin(), new_cells_.end(), cell_key(row, 0));
    for (auto it = first;
         it != new_cells_.end() && key_row(*it) == row && key_column(*it) < before_column; ++it) {
        const auto at = static_cast<std::size_t>(it - new_cells_.begin());
        // The scan starts at the row's first new cell on each call, so a call up to column 3
        // followed by one up to column 6 meets the same cells again; the flag keeps them from
        // being written twice.
        if (new_cell_written_[at]) {
            continue;
        }
        new_cell_written_[at] = true;
        markup += new_cell_markup(row, key_column(*it), c_.edits.cells.at(*it));
    }
    return markup;
}

// Creates the rows numbered below limit that are not stored, in ascending order. Callers must have
// copied the original up to the insertion point first.
void SheetDataRewriter::write_new_rows_before(std::uint32_t limit) {
    const auto& heights = c_.edits.row_heights;
    if (!in_order()) {
        for (; next_new_row_ < new_rows_.size() && new_rows_[next_new_row_] < limit;
             ++next_new_row_) {
            const std::uint32_t row = new_rows_[next_new_row_];
            const std::string cells = unwritten_cells_of_row(row, LAST);
            std::string open = "<" + c_.prefix + "row r=\"" + std::to_string(row) + "\"";
            const auto height = heights.find(row);
            if (height != heights.end()) {
                open += " ht=\"" + format_number(height->second) + "\" customHeight=\"1\"";
            }
            // A row with neither cells nor a height is not created.
            if (!cells.empty()) {
                c_.editor.write(open + ">" + cells + "</" + c_.prefix + "row>");
            } else if (height != heights.end()) {
                c_.editor.write(open + "/>");
            }
        }
        return;
    }
    while (true) {
        // The next row is the lower of the next cell edit and the next height. With a height for
        // row 3, a text for row 4 and limit 5, row 3 goes out empty with its height and row 4
        // follows with its cell.
        std::uint32_t row = LAST;
        if (cell_it_ != c_.edits.cells.end()) {
            row = key_row(cell_it_->first);
        }
        if (height_it_ != heights.end()) {
            row = std::min(row, height_it_->first);
        }
        if (row >= limit || row == LAST) {
            return;
        }
        std::string cells;
        // Cleared cells are stepped over as well, so the loop moves on even when the row ends up
        // not being written.
        for (; row_has_edits(row); ++cell_it_) {
            if (adds_cell(row, key_column(cell_it_->first), cell_it_->second)) {
                cells += new_cell_markup(row, key_column(cell_it_->first), cell_it_->second);
            }
        }
        std::string open = "<" + c_.prefix + "row r=\"" + std::to_string(row) + "\"";
        bool has_height = false;
        if (height_it_ != heights.end() && height_it_->first == row) {
            open += " ht=\"" + format_number(height_it_->second) + "\" customHeight=\"1\"";
            ++height_it_;
            has_height = true;
        }
        if (!cells.empty()) {
            c_.editor.write(open + ">" + cells + "</" + c_.prefix + "row>");
        } else if (has_height) {
            c_.editor.write(open + "/>");
        }
    }
}

void SheetDataRewriter::write_all_rows() {
    seen_ = false;
    write_new_rows_before(LAST);
}

void SheetDataRewriter::start(const Tag& tag) {
    // Only the first sheetData holds cells, for the loader as for this editor.
    inside_ = !seen_;
    if (seen_) {
        return;
    }
    seen_ = true;
    // A self-closing sheetData has no stored rows to merge with, so the new rows are written in
    // one go between a fresh pair of tags.
    if (tag.self_closing && (!c_.edits.cells.empty() || !c_.edits.row_heights.empty())) {
        MarkupEditor& e = c_.editor;
        RawTag open(tag.raw);
        open.set_self_closing(false);
        e.copy_to(tag.begin);
        e.write(open.str());
        write_new_rows_before(LAST);
        e.write("</" + open.name() + ">");
        e.skip_to(tag.end);
    }
}

void SheetDataRewriter::child(const Tag& tag) {
    if (tag.depth == 3 && tag.local == "row") {
        start_row(tag);
    } else if (tag.depth == 4 && tag.local == "c" && row_open_) {
        cell(tag);
    }
}

void SheetDataRewriter::start_row(const Tag& tag) {
    MarkupEditor& e = c_.editor;
    RawTag row_tag(tag.raw);
    // A row without a readable r follows the one before it: after row 7 it is row 8.
    const std::uint32_t row = parse_uint(row_tag.get("r"), current_row_ + 1);
    current_row_ = row;
    last_column_ = 0;
    e.copy_to(tag.begin);
    // Puts lower new rows ahead of this one. In order, it also brings both iterators up to this
    // row, which the tests below depend on.
    write_new_rows_before(row);
    if (!in_order()) {
        start_row_by_number(tag, row);
        return;
    }
    const auto& heights = c_.edits.row_heights;
    const bool height = height_it_ != heights.end() && height_it_->first == row;
    bool adds_cells = false;
    if (row_has_edits(row)) {
        // spans is only a hint; drop it when a new cell may fall outside it.
        if (const std::string* spans = row_tag.get("spans")) {
            const auto [lo, hi] = spans_bounds(*spans);
            for (auto it = cell_it_; it != c_.edits.cells.end() && key_row(it->first) == row;
                 ++it) {
                const std::uint32_t c = key_column(it->first);
                // With a hint of 2:5, a new cell in column 7 drops the hint while one in column 4
                // keeps it.
                if (adds_cell(row, c, it->second) && (c < lo || c > hi)) {
                    adds_cells = true;
                }
            }
            if (adds_cells) {
                row_tag.remove("spans");
            }
        }
    }
    if (height) {
        row_tag.set("ht", format_number(height_it_->second));
        row_tag.set("customHeight", "1");
        ++height_it_;
    }
    // There are no stored cells to merge with, so the row's edits are written at once and the row
    // is closed here.
    if (tag.self_closing && row_has_edits(row)) {
        row_tag.set_self_closing(false);
        e.write(row_tag.str());
        write_new_cells_of_row(row, LAST);
        e.write("</" + row_tag.name() + ">");
        e.skip_to(tag.end);
        return;
    }
    // child and end_child act on a row only while this is set, so a self-closing row must not set
    // it.
    row_open_ = !tag.self_closing;
    // With no attribute changed, the original start tag is copied as it stands.
    if (height || adds_cells) {
        e.write(row_tag.str());
        e.skip_to(tag.end);
    }
}

void SheetDataRewriter::start_row_by_number(const Tag& tag, std::uint32_t row) {
    MarkupEditor& e = c_.editor;
    RawTag row_tag(tag.raw);
    const auto& heights = c_.edits.row_heights;
    const auto height = heights.find(row);
    const auto first = std::lower_bound(new_cells_.begin(), new_cells_.end(), cell_key(row, 0));
    bool adds_cells = false;
    for (auto it = first; it != new_cells_.end() && key_row(*it) == row; ++it) {
        // Cells already written under an earlier row of the same number do not count.
        adds_cells =
            adds_cells || !new_cell_written_[static_cast<std::size_t>(it - new_cells_.begin())];
    }
    if (adds_cells) {
        // spans is optional, so it is dropped here without comparing the columns.
        row_tag.remove("spans");
    }
    // Heights are looked up by number and not used up, so stored rows that share a number get the
    // same height.
    if (height != heights.end()) {
        row_tag.set("ht", format_number(height->second));
        row_tag.set("customHeight", "1");
    }
    if (tag.self_closing && adds_cells) {
        row_tag.set_self_closing(false);
        e.write(row_tag.str() + unwritten_cells_of_row(row, LAST) + "</" + row_tag.name() + ">");
        e.skip_to(tag.end);
        return;
    }
    row_open_ = !tag.self_closing;
    if (height != heights.end() || adds_cells) {
        e.write(row_tag.str());
        e.skip_to(tag.end);
    }
}

void SheetDataRewriter::cell(const Tag& tag) {
    std::uint32_t row = current_row_;
    // A cell without r stands right after the previous one: after column 3 it is column 4. A
    // readable r overrides this.
    std::uint32_t column = last_column_ + 1;
    if (const char* ref = find_attribute(tag.attributes, "r")) {
        try {
            std::tie(row, column) = parse_reference(ref);
        } catch (const Error&) {
            return;  // not a cell the loader read either: left as it is
        }
    }
    // Recorded before the checks for edits, since the next cell may be counted from this one even
    // if nothing changes here.
    last_column_ = column;
    if (!in_order()) {
        cell_by_number(tag, row, column);
        return;
    }
    if (!row_has_edits(row)) {
        return;
    }
    c_.editor.copy_to(tag.begin);
    // Uses up the edits left of this cell. The next edit in the row is then either for this very
    // column, and replaces the cell, or for one further right.
    write_new_cells_of_row(row, column);
    if (row_has_edits(row) && key_column(cell_it_->first) == column) {
        c_.editor.replace_element(tag, edited_cell_markup(tag, row, column, cell_it_->second));
        ++cell_it_;
    }
}

void SheetDataRewriter::cell_by_number(const Tag& tag, std::uint32_t row, std::uint32_t column) {
    MarkupEditor& e = c_.editor;
    // New cells with lower columns go in before this one, and the edit for this position is found
    // by key, so the stored cells may come in any sequence.
    e.copy_to(tag.begin);
    e.write(unwritten_cells_of_row(row, column));
    const auto edit = c_.edits.cells.find(cell_key(row, column));
    if (edit != c_.edits.cells.end()) {
        e.replace_element(tag, edited_cell_markup(tag, row, column, edit->second));
    }
}

void SheetDataRewriter::end_child(const EndTag& tag) {
    if (tag.depth != 3 || !row_open_) {
        return;
    }
    row_open_ = false;
    // Edits to the right of the last stored cell have met no cell to go before, so they are added
    // ahead of the row's closing tag.
    c_.editor.copy_to(tag.begin);
    write_new_cells_of_row(current_row_, LAST);
}

void SheetDataRewriter::end(const EndTag& tag) {
    inside_ = false;
    // What remains belongs after the last stored row and is written before the closing tag.
    c_.editor.copy_to(tag.begin);
    write_new_rows_before(LAST);
}

// --- drawing ----------------------------------------------------------------------------------

DrawingRewriter::DrawingRewriter(const SheetContext& context) : c_(context) { missing_ = adds(); }

void DrawingRewriter::find_relationships_prefix(std::string_view raw) {
    // A prefix the root already binds to the relationships namespace, if any.
    for (const std::string_view uri : {RELATIONSHIPS_NS, STRICT_RELATIONSHIPS_NS}) {
        // Searching with the quotes included rules out a longer URI that merely contains this one.
        // XML allows either kind of quote.
        const std::string needle = "\"" + std::string(uri) + "\"";
        auto at = raw.find(needle);
        if (at == std::string_view::npos) {
            at = raw.find("'" + std::string(uri) + "'");
        }
        if (at == std::string_view::npos) {
            continue;
        }
        // Works back from the value to its equals sign and from there to the nearest xmlns: before
        // it, whose length is the 6 below. A binding of xmlns:rel gives the prefix rel.
        const auto eq = raw.rfind('=', at);
        const auto xmlns = raw.rfind("xmlns:", eq);
        if (eq != std::string_view::npos && xmlns != std::string_view::npos) {
            rels_prefix_ = std::string(raw.substr(xmlns + 6, eq - xmlns - 6));
            // XML allows blanks before the equals sign, which must not become part of the prefix.
            while (!rels_prefix_.empty() &&
                   std::isspace(static_cast<unsigned char>(rels_prefix_.back()))) {
                rels_prefix_.pop_back();
            }
            break;
        }
    }
}

void DrawingRewriter::replace(const Tag& tag) {
    // Its relationship led nowhere; a sheet has one drawing, so ours takes its place.
    c_.editor.copy_to(tag.begin);
    // Clears missing_ on the first call, so a further drawing element is removed without writing
    // ours again.
    insert_missing();
    c_.editor.replace_element(tag, "");
}

void DrawingRewriter::insert_missing() {
    if (!missing_) {
        return;
    }
    missing_ = false;
    const std::string id = escape_xml(c_.rewrite.new_drawing_rel_id);
    // With no prefix bound at the root, the element declares r itself, using the strict or the
    // transitional namespace to match the workbook.
    if (rels_prefix_.empty()) {
        c_.editor.write("<" + c_.prefix + "drawing xmlns:r=\"" +
                        std::string(relationships_namespace(c_.rewrite.strict)) + "\" r:id=\"" +
                        id + "\"/>");
    } else {
        c_.editor.write("<" + c_.prefix + "drawing " + rels_prefix_ + ":id=\"" + id + "\"/>");
    }
}

}  // namespace xlsx::detail
