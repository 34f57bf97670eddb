#include "xlsx/sheet_rewrite.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "xlsx/format.h"

namespace xlsx::detail {

// --- markup editor --------------------------------------------------------------------------

struct MarkupCallbacks {
    static void XMLCALL start(void* data, const char* name, const char** attributes) {
        ExpatParser::guard(data, [&] {
            auto& e = *static_cast<MarkupEditor*>(static_cast<ParserOwner*>(data));
            const XML_Parser parser = e.expat_.get();
            MarkupEditor::Tag tag;
            const auto split = split_name(name);
            tag.local = split.local;
            tag.uri = split.uri;
            tag.attributes = attributes;
            tag.begin = XML_GetCurrentByteIndex(parser);
            tag.end = tag.begin + XML_GetCurrentByteCount(parser);
            if (tag.begin < e.base_ ||
                tag.end > e.base_ + static_cast<std::int64_t>(e.pending_.size())) {
                throw Error("internal error: markup outside the buffer");
            }
            tag.raw = std::string_view(e.pending_)
                          .substr(static_cast<std::size_t>(tag.begin - e.base_),
                                  static_cast<std::size_t>(tag.end - tag.begin));
            tag.self_closing = tag.raw.size() >= 2 && tag.raw[tag.raw.size() - 2] == '/';
            e.stack_.push_back({std::string(tag.local), tag.end, tag.self_closing});
            tag.depth = static_cast<int>(e.stack_.size());
            e.last_event_end_ = tag.end;
            if (e.skip_depth_ > 0) return;
            e.on_start(tag);
        });
    }

    static void XMLCALL end(void* data, const char*) {
        ExpatParser::guard(data, [&] {
            auto& e = *static_cast<MarkupEditor*>(static_cast<ParserOwner*>(data));
            const XML_Parser parser = e.expat_.get();
            const MarkupEditor::Open open = std::move(e.stack_.back());
            MarkupEditor::EndTag tag;
            tag.local = open.local;
            tag.depth = static_cast<int>(e.stack_.size());
            if (open.self_closing) {
                tag.begin = tag.end = open.start_end;
            } else {
                tag.begin = XML_GetCurrentByteIndex(parser);
                tag.end = tag.begin + XML_GetCurrentByteCount(parser);
            }
            e.last_event_end_ = std::max(e.last_event_end_, tag.end);
            if (e.skip_depth_ > 0) {
                if (tag.depth == e.skip_depth_) {
                    e.skip_depth_ = 0;
                    e.skip_to(tag.end);
                }
            } else {
                e.on_end(tag);
            }
            e.stack_.pop_back();
        });
    }

    static void XMLCALL declaration(void* data, const char*, const char* encoding, int) {
        ExpatParser::guard(data, [&] {
            if (encoding) {
                std::string lower;
                for (const char* p = encoding; *p; ++p)
                    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
                if (lower != "utf-8" && lower != "utf8") {
                    throw Error("the part is not stored as UTF-8 and cannot be edited");
                }
            }
        });
    }
};

MarkupEditor::MarkupEditor(std::string part) : expat_(std::move(part)) {
    parser = &expat_;
    // Handlers and ExpatParser::guard find the editor through its ParserOwner base.
    XML_SetUserData(expat_.get(), static_cast<ParserOwner*>(this));
    XML_SetElementHandler(expat_.get(), MarkupCallbacks::start, MarkupCallbacks::end);
    XML_SetXmlDeclHandler(expat_.get(), MarkupCallbacks::declaration);
}

MarkupEditor::~MarkupEditor() = default;

void MarkupEditor::feed(const char* data, std::size_t size, bool final, std::string& out) {
    if (first_chunk_ && size >= 2) {
        if (looks_like_utf16(std::string_view(data, size))) {
            throw Error("the workbook's part " + part() +
                        " is stored as UTF-16 and cannot be edited");
        }
    }
    if (size > 0) first_chunk_ = false;
    out_ = &out;
    std::size_t at = 0;
    while (at < size) {
        if (next_pass_ < passes_.size() && position_ >= passes_[next_pass_].begin) {
            // Inside an element passed through: copied as it is, never parsed.
            const Passthrough& pass = passes_[next_pass_];
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - at, pass.end - position_));
            out.append(data + at, n);
            at += n;
            position_ += n;
            if (position_ == pass.end) {
                ++next_pass_;
                on_passthrough(pass.last_row);
            }
            continue;
        }
        const std::uint64_t stop =
            next_pass_ < passes_.size() ? passes_[next_pass_].begin : UINT64_MAX;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, stop - position_));
        parse_piece(data + at, n, false);
        at += n;
        position_ += n;
        if (position_ == stop) {
            // Everything before the element is markup expat has reported: write it out first.
            expat_.flush();
            if (skip_depth_ == 0) copy_to(base_ + static_cast<std::int64_t>(pending_.size()));
            drop_handled();
        }
    }
    if (final) parse_piece(nullptr, 0, true);
    out_ = nullptr;
}

void MarkupEditor::parse_piece(const char* data, std::size_t size, bool final) {
    pending_.append(data, size);
    expat_.parse(data, size, final);
    if (skip_depth_ == 0)
        copy_to(final ? base_ + static_cast<std::int64_t>(pending_.size()) : last_event_end_);
    drop_handled();
}

// Drops what has been handled; keeps the bytes of a token expat has not reported yet.
void MarkupEditor::drop_handled() {
    const auto handled = static_cast<std::size_t>(done_ - base_);
    if (handled > 0) {
        pending_.erase(0, handled);
        base_ = done_;
    }
}

void MarkupEditor::set_passthroughs(std::vector<Passthrough> passes) {
    passes_ = std::move(passes);
    next_pass_ = 0;
}

void MarkupEditor::copy_to(std::int64_t offset) {
    if (offset <= done_) return;
    out_->append(pending_, static_cast<std::size_t>(done_ - base_),
                 static_cast<std::size_t>(offset - done_));
    done_ = offset;
}

void MarkupEditor::skip_to(std::int64_t offset) {
    if (offset > done_) done_ = offset;
}

void MarkupEditor::replace_element(const Tag& tag, std::string_view markup) {
    copy_to(tag.begin);
    write(markup);
    if (tag.self_closing) {
        skip_to(tag.end);
    } else {
        skip_depth_ = tag.depth;
    }
}

// --- worksheets -----------------------------------------------------------------------------

namespace {

std::uint32_t parse_uint(const std::string* text, std::uint32_t fallback) {
    if (!text) return fallback;
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    return ec == std::errc() ? value : fallback;
}

class SheetEditor final : public MarkupEditor {
  public:
    SheetEditor(std::string part, SheetRewrite rewrite)
        : MarkupEditor(std::move(part)), rewrite_(std::move(rewrite)), edits_(*rewrite_.edits) {
        cell_it_ = edits_.cells.begin();
        height_it_ = edits_.row_heights.begin();
        width_it_ = edits_.column_widths.begin();
        need_views_ = !rewrite_.chartsheet &&
                      ((edits_.view.has_value()) || edits_.tab_selected.value_or(false));
        need_cols_ = !rewrite_.chartsheet && !edits_.column_widths.empty();
        need_drawing_ = !rewrite_.new_drawing_rel_id.empty();
        if (rewrite_.row_spans && !rewrite_.chartsheet) set_passthroughs(untouched_rows());
    }

  protected:
    void on_start(const Tag& tag) override {
        if (tag.depth == 1) {
            start_root(tag);
            return;
        }
        const bool main = is_main_namespace(tag.uri);
        if (tag.depth == 2) {
            section_name_ = main ? std::string(tag.local) : std::string();
            if (!rewrite_.chartsheet) insert_before(tag);
            if (!main) return;
            if (tag.local == "sheetViews")
                start_views(tag);
            else if (tag.local == "cols")
                start_cols(tag);
            else if (tag.local == "sheetData")
                start_sheet_data(tag);
            else if (tag.local == "drawing" && !rewrite_.new_drawing_rel_id.empty()) {
                // Its relationship led nowhere; a sheet has one drawing, so ours takes its place.
                copy_to(tag.begin);
                flush_insertions(ORDER_DRAWING + 1);
                replace_element(tag, "");
            }
            return;
        }
        if (!main) return;
        if (section_name_ == "sheetViews")
            view_child(tag);
        else if (section_name_ == "cols" && tag.depth == 3 && tag.local == "col")
            column(tag);
        else if (section_name_ == "sheetData" && in_first_sheet_data_ && !rewrite_.chartsheet)
            data_child(tag);
    }

    void on_end(const EndTag& tag) override {
        if (tag.depth == 1) {
            copy_to(tag.begin);
            if (!rewrite_.chartsheet) flush_insertions(std::numeric_limits<int>::max());
            return;
        }
        if (tag.depth == 2) {
            if (section_name_ == "cols" && !edits_.column_widths.empty()) {
                copy_to(tag.begin);
                write_remaining_columns();
            } else if (section_name_ == "sheetData" && in_first_sheet_data_) {
                in_first_sheet_data_ = false;
                copy_to(tag.begin);
                write_new_rows_before(std::numeric_limits<std::uint32_t>::max());
            }
            section_name_.clear();
            return;
        }
        if (section_name_ == "sheetViews") {
            if (tag.depth == 3 && in_first_view_) {
                in_first_view_ = false;
                if (want_view() && !selection_done_) {
                    copy_to(tag.begin);
                    write(selection_markup());
                    selection_done_ = true;
                }
            }
        } else if (section_name_ == "sheetData" && tag.depth == 3 && row_open_) {
            row_open_ = false;
            copy_to(tag.begin);
            write_new_cells_of_row(current_row_, std::numeric_limits<std::uint32_t>::max());
        }
    }

    void on_passthrough(std::uint32_t last_row) override {
        current_row_ = last_row;
        last_column_ = 0;
    }

  private:
    // Runs of stored rows that hold no edit and before which no new row goes.
    std::vector<Passthrough> untouched_rows() const {
        std::vector<std::uint32_t> edited;
        for (const auto& [key, text] : edits_.cells) edited.push_back(key_row(key));
        for (const auto& [row, height] : edits_.row_heights) edited.push_back(row);
        std::sort(edited.begin(), edited.end());
        edited.erase(std::unique(edited.begin(), edited.end()), edited.end());
        std::vector<Passthrough> passes;
        std::size_t next = 0;
        bool extend = false;  // the previous stored row was passed through
        for (const RowSpan& span : *rewrite_.row_spans) {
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
            const std::uint64_t end = std::uint64_t{span.begin} + span.size;
            if (extend) {
                passes.back().end = end;
                passes.back().last_row = span.row;
            } else {
                passes.push_back({span.begin, end, span.row});
            }
            extend = true;
        }
        return passes;
    }

    bool want_view() const { return edits_.view.has_value() && !rewrite_.chartsheet; }

    void start_root(const Tag& tag) {
        RawTag root(tag.raw);
        prefix_ = root.prefix();
        // A prefix already bound to the relationships namespace, if any.
        const std::string_view raw = tag.raw;
        for (const std::string_view uri : {RELATIONSHIPS_NS, STRICT_RELATIONSHIPS_NS}) {
            const std::string needle = "\"" + std::string(uri) + "\"";
            auto at = raw.find(needle);
            if (at == std::string_view::npos) at = raw.find("'" + std::string(uri) + "'");
            if (at == std::string_view::npos) continue;
            const auto eq = raw.rfind('=', at);
            const auto xmlns = raw.rfind("xmlns:", eq);
            if (eq != std::string_view::npos && xmlns != std::string_view::npos) {
                rels_prefix_ = std::string(raw.substr(xmlns + 6, eq - xmlns - 6));
                while (!rels_prefix_.empty() &&
                       std::isspace(static_cast<unsigned char>(rels_prefix_.back()))) {
                    rels_prefix_.pop_back();
                }
                break;
            }
        }
        if (tag.self_closing && (need_views_ || need_cols_ || need_drawing_ ||
                                 !edits_.cells.empty() || !edits_.row_heights.empty())) {
            // A worksheet without any content: write it out whole.
            RawTag open = root;
            open.set_self_closing(false);
            copy_to(tag.begin);
            write(open.str());
            seen_sheet_data_ = false;
            write("<" + prefix_ + "sheetData>");
            write_new_rows_before(std::numeric_limits<std::uint32_t>::max());
            write("</" + prefix_ + "sheetData>");
            flush_insertions(std::numeric_limits<int>::max());
            write("</" + open.name() + ">");
            skip_to(tag.end);
        }
    }

    // Inserts the elements we add that the schema puts before this child.
    void insert_before(const Tag& tag) {
        int order = is_main_namespace(tag.uri) ? worksheet_order(tag.local) : 0;
        if (order == 0 && tag.local == "AlternateContent" && seen_sheet_data_)
            order = ORDER_OLE_OBJECTS;
        if (order == 0) return;
        copy_to(tag.begin);
        flush_insertions(order);
    }

    void flush_insertions(int before_order) {
        if (need_views_ && before_order > ORDER_SHEET_VIEWS) {
            need_views_ = false;
            write("<" + prefix_ + "sheetViews>" + new_view_markup() + "</" + prefix_ +
                  "sheetViews>");
        }
        if (need_cols_ && before_order > ORDER_COLS) {
            need_cols_ = false;
            write("<" + prefix_ + "cols>");
            write_remaining_columns();
            write("</" + prefix_ + "cols>");
        }
        if (need_drawing_ && before_order > ORDER_DRAWING) {
            need_drawing_ = false;
            if (rels_prefix_.empty()) {
                write("<" + prefix_ + "drawing xmlns:r=\"" +
                      std::string(relationships_namespace(rewrite_.strict)) + "\" r:id=\"" +
                      escape_xml(rewrite_.new_drawing_rel_id) + "\"/>");
            } else {
                write("<" + prefix_ + "drawing " + rels_prefix_ + ":id=\"" +
                      escape_xml(rewrite_.new_drawing_rel_id) + "\"/>");
            }
        }
    }

    // --- sheet views

    std::string selection_markup() const {
        const ViewEdit& view = *edits_.view;
        return "<" + prefix_ + "selection activeCell=\"" + escape_xml(view.active_cell) +
               "\" sqref=\"" + escape_xml(view.sqref) + "\"/>";
    }

    std::string new_view_markup() const {
        std::string markup = "<" + prefix_ + "sheetView";
        if (edits_.tab_selected.value_or(false)) markup += " tabSelected=\"1\"";
        if (want_view()) markup += " topLeftCell=\"" + escape_xml(edits_.view->top_left) + "\"";
        markup += " workbookViewId=\"0\"";
        if (want_view()) {
            markup += ">" + selection_markup() + "</" + prefix_ + "sheetView>";
        } else {
            markup += "/>";
        }
        return markup;
    }

    void start_views(const Tag& tag) {
        need_views_ = false;
        seen_views_ = true;
        if (tag.self_closing && (want_view() || edits_.tab_selected.value_or(false))) {
            RawTag open(tag.raw);
            open.set_self_closing(false);
            replace_element(tag, open.str() + new_view_markup() + "</" + open.name() + ">");
        }
    }

    void view_child(const Tag& tag) {
        if (tag.depth == 3 && tag.local == "sheetView" && !seen_first_view_) {
            seen_first_view_ = true;
            in_first_view_ = !tag.self_closing;
            if (!want_view() && !edits_.tab_selected) return;
            RawTag view(tag.raw);
            if (want_view()) view.set("topLeftCell", escape_xml(edits_.view->top_left));
            if (edits_.tab_selected) {
                if (*edits_.tab_selected)
                    view.set("tabSelected", "1");
                else
                    view.remove("tabSelected");
            }
            if (tag.self_closing && want_view()) {
                view.set_self_closing(false);
                selection_done_ = true;
                copy_to(tag.begin);
                write(view.str() + selection_markup() + "</" + view.name() + ">");
                skip_to(tag.end);
                return;
            }
            copy_to(tag.begin);
            write(view.str());
            skip_to(tag.end);
            return;
        }
        if (tag.depth != 4 || !in_first_view_ || !want_view() || selection_done_) return;
        if (tag.local == "selection") {
            selection_done_ = true;
            RawTag selection(tag.raw);
            selection.set("activeCell", escape_xml(edits_.view->active_cell));
            selection.set("sqref", escape_xml(edits_.view->sqref));
            copy_to(tag.begin);
            write(selection.str());
            skip_to(tag.end);
        } else if (tag.local == "pivotSelection" || tag.local == "extLst") {
            selection_done_ = true;
            copy_to(tag.begin);
            write(selection_markup());
        }
    }

    // --- columns

    std::string new_column_markup(std::uint32_t column, double width) const {
        return "<" + prefix_ + "col min=\"" + std::to_string(column) + "\" max=\"" +
               std::to_string(column) + "\" width=\"" + format_number(width) +
               "\" customWidth=\"1\"/>";
    }

    void write_remaining_columns() {
        for (; width_it_ != edits_.column_widths.end(); ++width_it_) {
            write(new_column_markup(width_it_->first, width_it_->second));
        }
    }

    void start_cols(const Tag& tag) {
        need_cols_ = false;
        if (tag.self_closing && !edits_.column_widths.empty()) {
            RawTag open(tag.raw);
            open.set_self_closing(false);
            std::string markup = open.str();
            for (const auto& [column, width] : edits_.column_widths)
                markup += new_column_markup(column, width);
            replace_element(tag, markup + "</" + open.name() + ">");
            width_it_ = edits_.column_widths.end();
        }
    }

    void column(const Tag& tag) {
        if (edits_.column_widths.empty()) return;
        RawTag original(tag.raw);
        const std::uint32_t min = parse_uint(original.get("min"), 0);
        const std::uint32_t max = std::max(min, parse_uint(original.get("max"), min));
        if (min == 0) return;
        std::string markup;
        for (; width_it_ != edits_.column_widths.end() && width_it_->first < min; ++width_it_) {
            markup += new_column_markup(width_it_->first, width_it_->second);
        }
        const bool splits = width_it_ != edits_.column_widths.end() && width_it_->first <= max;
        if (!splits) {
            if (!markup.empty()) {
                copy_to(tag.begin);
                write(markup);
            }
            return;
        }
        // Split the range around each changed column; every piece keeps the range's settings.
        const auto piece = [&](std::uint32_t from, std::uint32_t to, const double* width) {
            RawTag copy = original;
            copy.set_self_closing(true);
            copy.set("min", std::to_string(from));
            copy.set("max", std::to_string(to));
            if (width) {
                copy.set("width", format_number(*width));
                copy.set("customWidth", "1");
            }
            markup += copy.str();
        };
        std::uint32_t next = min;
        for (; width_it_ != edits_.column_widths.end() && width_it_->first <= max; ++width_it_) {
            if (width_it_->first > next) piece(next, width_it_->first - 1, nullptr);
            piece(width_it_->first, width_it_->first, &width_it_->second);
            next = width_it_->first + 1;
        }
        if (next <= max) piece(next, max, nullptr);
        replace_element(tag, markup);
    }

    // --- rows and cells

    std::string new_cell_markup(std::uint32_t row, std::uint32_t column,
                                const std::string& text) const {
        return "<" + prefix_ + "c r=\"" + make_reference(row, column) + "\" t=\"inlineStr\"><" +
               prefix_ + "is><" + prefix_ + "t xml:space=\"preserve\">" + escape_xml(text) + "</" +
               prefix_ + "t></" + prefix_ + "is></" + prefix_ + "c>";
    }

    std::string edited_cell_markup(const Tag& tag, std::uint32_t row, std::uint32_t column,
                                   const std::string& text) const {
        RawTag cell(tag.raw);
        // The value's type and metadata go with the old value; style and the rest stay.
        cell.remove("t");
        cell.remove("cm");
        cell.remove("vm");
        cell.set("r", make_reference(row, column));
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

    bool row_has_edits(std::uint32_t row) const {
        return cell_it_ != edits_.cells.end() && key_row(cell_it_->first) == row;
    }

    void write_new_cells_of_row(std::uint32_t row, std::uint32_t before_column) {
        std::string markup;
        for (; cell_it_ != edits_.cells.end() && key_row(cell_it_->first) == row &&
               key_column(cell_it_->first) < before_column;
             ++cell_it_) {
            if (!cell_it_->second.empty())
                markup += new_cell_markup(row, key_column(cell_it_->first), cell_it_->second);
        }
        write(markup);
    }

    void write_new_rows_before(std::uint32_t limit) {
        while (true) {
            std::uint32_t row = std::numeric_limits<std::uint32_t>::max();
            if (cell_it_ != edits_.cells.end()) row = key_row(cell_it_->first);
            if (height_it_ != edits_.row_heights.end()) row = std::min(row, height_it_->first);
            if (row >= limit || row == std::numeric_limits<std::uint32_t>::max()) return;
            std::string cells;
            for (; row_has_edits(row); ++cell_it_) {
                if (!cell_it_->second.empty())
                    cells += new_cell_markup(row, key_column(cell_it_->first), cell_it_->second);
            }
            std::string open = "<" + prefix_ + "row r=\"" + std::to_string(row) + "\"";
            bool has_height = false;
            if (height_it_ != edits_.row_heights.end() && height_it_->first == row) {
                open += " ht=\"" + format_number(height_it_->second) + "\" customHeight=\"1\"";
                ++height_it_;
                has_height = true;
            }
            if (!cells.empty()) {
                write(open + ">" + cells + "</" + prefix_ + "row>");
            } else if (has_height) {
                write(open + "/>");
            }
        }
    }

    void start_sheet_data(const Tag& tag) {
        // Only the first sheetData holds cells, for the loader as for this editor.
        in_first_sheet_data_ = !seen_sheet_data_;
        if (seen_sheet_data_) return;
        seen_sheet_data_ = true;
        if (tag.self_closing && (!edits_.cells.empty() || !edits_.row_heights.empty())) {
            RawTag open(tag.raw);
            open.set_self_closing(false);
            copy_to(tag.begin);
            write(open.str());
            write_new_rows_before(std::numeric_limits<std::uint32_t>::max());
            write("</" + open.name() + ">");
            skip_to(tag.end);
        }
    }

    void data_child(const Tag& tag) {
        if (tag.depth == 3 && tag.local == "row") {
            RawTag row_tag(tag.raw);
            const std::uint32_t row = parse_uint(row_tag.get("r"), current_row_ + 1);
            current_row_ = row;
            last_column_ = 0;
            copy_to(tag.begin);
            write_new_rows_before(row);
            const bool height = height_it_ != edits_.row_heights.end() && height_it_->first == row;
            bool adds_cells = false;
            if (row_has_edits(row)) {
                // spans is only a hint; drop it when a new cell may fall outside it.
                if (const std::string* spans = row_tag.get("spans")) {
                    std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
                    for (std::size_t at = 0; at < spans->size();) {
                        auto space = spans->find(' ', at);
                        if (space == std::string::npos) space = spans->size();
                        const std::string range = spans->substr(at, space - at);
                        const auto colon = range.find(':');
                        const std::string a = range.substr(0, colon);
                        const std::string b =
                            colon == std::string::npos ? a : range.substr(colon + 1);
                        lo = std::min(lo, parse_uint(&a, 0));
                        hi = std::max(hi, parse_uint(&b, 0));
                        at = space + 1;
                    }
                    for (auto it = cell_it_; it != edits_.cells.end() && key_row(it->first) == row;
                         ++it) {
                        const std::uint32_t c = key_column(it->first);
                        if (!it->second.empty() && (c < lo || c > hi)) adds_cells = true;
                    }
                    if (adds_cells) row_tag.remove("spans");
                }
            }
            if (height) {
                row_tag.set("ht", format_number(height_it_->second));
                row_tag.set("customHeight", "1");
                ++height_it_;
            }
            if (tag.self_closing && row_has_edits(row)) {
                row_tag.set_self_closing(false);
                write(row_tag.str());
                write_new_cells_of_row(row, std::numeric_limits<std::uint32_t>::max());
                write("</" + row_tag.name() + ">");
                skip_to(tag.end);
                return;
            }
            row_open_ = !tag.self_closing;
            if (height || adds_cells) {
                write(row_tag.str());
                skip_to(tag.end);
            }
            return;
        }
        if (tag.depth == 4 && tag.local == "c" && row_open_) {
            std::uint32_t row = current_row_;
            std::uint32_t column = last_column_ + 1;
            if (const char* ref = find_attribute(tag.attributes, "r")) {
                try {
                    std::tie(row, column) = parse_reference(ref);
                } catch (const Error&) {
                    return;  // not a cell the loader read either: left as it is
                }
            }
            last_column_ = column;
            if (!row_has_edits(row)) return;
            copy_to(tag.begin);
            write_new_cells_of_row(row, column);
            if (row_has_edits(row) && key_column(cell_it_->first) == column) {
                replace_element(tag, edited_cell_markup(tag, row, column, cell_it_->second));
                ++cell_it_;
            }
        }
    }

    SheetRewrite rewrite_;
    const SheetEdits& edits_;
    std::map<std::uint64_t, std::string>::const_iterator cell_it_;
    std::map<std::uint32_t, double>::const_iterator height_it_;
    std::map<std::uint32_t, double>::const_iterator width_it_;
    std::string prefix_;
    std::string rels_prefix_;
    std::string section_name_;
    bool need_views_ = false;
    bool need_cols_ = false;
    bool need_drawing_ = false;
    bool seen_views_ = false;
    bool seen_first_view_ = false;
    bool in_first_view_ = false;
    bool selection_done_ = false;
    bool seen_sheet_data_ = false;
    bool in_first_sheet_data_ = false;
    bool row_open_ = false;
    std::uint32_t current_row_ = 0;
    std::uint32_t last_column_ = 0;
};

// --- workbook -------------------------------------------------------------------------------

class WorkbookEditor final : public MarkupEditor {
  public:
    WorkbookEditor(std::string part, std::size_t active_tab)
        : MarkupEditor(std::move(part)), active_tab_(active_tab) {}

  protected:
    void on_start(const Tag& tag) override {
        if (tag.depth == 1) {
            prefix_ = RawTag(tag.raw).prefix();
            return;
        }
        if (!is_main_namespace(tag.uri)) return;
        if (tag.depth == 2) {
            in_views_ = tag.local == "bookViews";
            if (in_views_) seen_views_ = true;
            if (tag.local == "sheets" && !seen_views_) {
                seen_views_ = true;
                copy_to(tag.begin);
                write("<" + prefix_ + "bookViews><" + prefix_ + "workbookView activeTab=\"" +
                      std::to_string(active_tab_) + "\"/></" + prefix_ + "bookViews>");
            }
            if (in_views_ && tag.self_closing) {
                RawTag open(tag.raw);
                open.set_self_closing(false);
                replace_element(tag, open.str() + "<" + prefix_ + "workbookView activeTab=\"" +
                                         std::to_string(active_tab_) + "\"/></" + open.name() +
                                         ">");
            }
        } else if (tag.depth == 3 && in_views_ && tag.local == "workbookView" && !done_) {
            done_ = true;
            RawTag view(tag.raw);
            view.set("activeTab", std::to_string(active_tab_));
            // The active tab must be among the visible tabs of the tab bar.
            if (parse_uint(view.get("firstSheet"), 0) > active_tab_)
                view.set("firstSheet", std::to_string(active_tab_));
            copy_to(tag.begin);
            write(view.str());
            skip_to(tag.end);
        }
    }
    void on_end(const EndTag& tag) override {
        if (tag.depth == 2) in_views_ = false;
    }

  private:
    std::size_t active_tab_;
    std::string prefix_;
    bool in_views_ = false;
    bool seen_views_ = false;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<MarkupEditor> make_sheet_editor(std::string part, SheetRewrite rewrite) {
    return std::make_unique<SheetEditor>(std::move(part), std::move(rewrite));
}

std::unique_ptr<MarkupEditor> make_workbook_editor(std::string part, std::size_t active_tab) {
    return std::make_unique<WorkbookEditor>(std::move(part), active_tab);
}

}  // namespace xlsx::detail
