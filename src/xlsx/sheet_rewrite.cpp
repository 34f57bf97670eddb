/*
 * Turns the tags of a worksheet or workbook part into edits on the outgoing stream. For a
 * worksheet, the root's start tag gives the element prefix, a child at depth 2 selects the current
 * section, and deeper tags go to that section's rewriter until the child ends. Ahead of a child
 * with a known place, and again at the root's end, elements still missing are written if they
 * belong earlier. The section rewriters share one context with the edits, the prefix and the
 * editor. The workbook editor works alone and follows the first workbook view, adding one where
 * there is none.
 */
#include "xlsx/sheet_rewrite.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "xlsx/format.h"
#include "xlsx/sheet_sections.h"

namespace xlsx::detail {

// --- worksheets -----------------------------------------------------------------------------

namespace {

// Hands each worksheet child to the rewriter of its section and puts the elements the edits add
// where worksheet_order puts them.
class SheetEditor final : public MarkupEditor {
  public:
    // Members are initialised in declaration order: context_ is built from rewrite_, and the
    // rewriters from context_, so that order must stay. The prefix is still empty here; start_root
    // fills it in before a child is handled.
    SheetEditor(std::string part, SheetRewrite rewrite)
        : MarkupEditor(std::move(part)),
          rewrite_(std::move(rewrite)),
          context_{*this, rewrite_, *rewrite_.edits, {}},
          views_(context_),
          cols_(context_),
          data_(context_),
          drawing_(context_) {
        // Asks data_ for the byte ranges of rows without edits, so it has to wait until data_ is
        // built.
        set_passthroughs(data_.untouched_rows());
    }

  protected:
    void on_start(const Tag& tag) override {
        if (tag.depth == 1) {
            start_root(tag);
            return;
        }
        const bool main = is_main_namespace(tag.uri);
        if (tag.depth == 2) {
            // A foreign element gets Other, so its children reach no rewriter even if its local
            // name is sheetData.
            section_ = main ? section_of(tag.local) : Section::Other;
            if (!rewrite_.chartsheet) {
                // Must run before the section's own start, so that what is missing lands ahead of
                // this child: a missing sheetViews is written before cols.
                insert_before(tag);
            }
            if (section_ == Section::Views) {
                views_.start(tag);
            } else if (section_ == Section::Cols) {
                cols_.start(tag);
            } else if (section_ == Section::Data) {
                data_.start(tag);
            } else if (main && tag.local == "drawing" && drawing_.adds()) {
                // insert_before has left the new drawing unwritten here, since a drawing's place
                // is not before itself.
                drawing_.replace(tag);
            }
            return;
        }
        if (!main) {
            return;
        }
        if (section_ == Section::Views) {
            views_.child(tag);
        } else if (section_ == Section::Cols && tag.depth == 3 && tag.local == "col") {
            cols_.column(tag);
        } else if (section_ == Section::Data && data_.inside() && !rewrite_.chartsheet) {
            // inside() is false in a second sheetData, whose rows stay as they are.
            data_.child(tag);
        }
    }

    void on_end(const EndTag& tag) override {
        if (tag.depth == 1) {
            // The original content goes out first, so the added elements become the last children
            // of the root.
            copy_to(tag.begin);
            if (!rewrite_.chartsheet) {
                // The largest int lets through whatever is still missing.
                insert_up_to(std::numeric_limits<int>::max());
            }
            return;
        }
        if (tag.depth == 2) {
            if (section_ == Section::Cols) {
                cols_.end(tag);
            } else if (section_ == Section::Data && data_.inside()) {
                data_.end(tag);
            }
            section_ = Section::Other;
            return;
        }
        if (section_ == Section::Views) {
            views_.end_child(tag);
        } else if (section_ == Section::Data) {
            data_.end_child(tag);
        }
    }

    // A row without r is numbered from the row before it, so the counter must learn where a copied
    // block ended.
    void on_passthrough(std::uint32_t last_row) override { data_.after_passthrough(last_row); }

  private:
    enum class Section { Other, Views, Cols, Data };
    static Section section_of(std::string_view local) {
        if (local == "sheetViews") {
            return Section::Views;
        }
        if (local == "cols") {
            return Section::Cols;
        }
        if (local == "sheetData") {
            return Section::Data;
        }
        return Section::Other;
    }

    void start_root(const Tag& tag) {
        RawTag root(tag.raw);
        // Added elements take the root's prefix to stay in its namespace. The prefix carries its
        // colon, as it is put straight in front of the names.
        context_.prefix = root.prefix();
        drawing_.find_relationships_prefix(tag.raw);
        const SheetEdits& edits = *rewrite_.edits;
        if (tag.self_closing && (views_.missing() || cols_.missing() || drawing_.missing() ||
                                 !edits.cells.empty() || !edits.row_heights.empty())) {
            // A worksheet without any content: write it out whole.
            const std::string& prefix = context_.prefix;
            RawTag open = root;
            open.set_self_closing(false);
            copy_to(tag.begin);
            write(open.str());
            write("<" + prefix + "sheetData>");
            data_.write_all_rows();
            write("</" + prefix + "sheetData>");
            insert_up_to(std::numeric_limits<int>::max());
            write("</" + open.name() + ">");
            skip_to(tag.end);
        }
    }

    // Inserts the elements we add whose place in worksheet_order comes before this child.
    void insert_before(const Tag& tag) {
        // Order 0 means no known place: nothing is inserted here, and missing elements wait for
        // the next child that has one or for the root's end.
        int order = is_main_namespace(tag.uri) ? worksheet_order(tag.local) : 0;
        // AlternateContent comes from another namespace and so has no place of its own. After
        // sheetData it is taken to stand where oleObjects does, which keeps a new drawing ahead of
        // it.
        if (order == 0 && tag.local == "AlternateContent" && data_.seen()) {
            order = ORDER_OLE_OBJECTS;
        }
        if (order == 0) {
            return;
        }
        copy_to(tag.begin);
        insert_up_to(order);
    }

    // Writes the added elements whose place comes before `before_order`, in worksheet_order.
    void insert_up_to(int before_order) {
        // The comparisons are strict, so an element is not added ahead of a stored one of the same
        // kind. insert_missing clears its own flag, so repeated calls write an element once.
        if (before_order > ORDER_SHEET_VIEWS) {
            views_.insert_missing();
        }
        if (before_order > ORDER_COLS) {
            cols_.insert_missing();
        }
        if (before_order > ORDER_DRAWING) {
            drawing_.insert_missing();
        }
    }

    SheetRewrite rewrite_;
    SheetContext context_;
    ViewsRewriter views_;
    ColsRewriter cols_;
    SheetDataRewriter data_;
    DrawingRewriter drawing_;
    Section section_ = Section::Other;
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
        if (!is_main_namespace(tag.uri)) {
            return;
        }
        if (tag.depth == 2) {
            in_views_ = tag.local == "bookViews";
            if (in_views_) {
                seen_views_ = true;
            }
            // bookViews comes before sheets in the schema, so reaching sheets without having seen
            // it means it must be written now.
            if (tag.local == "sheets" && !seen_views_) {
                seen_views_ = true;
                copy_to(tag.begin);
                write("<" + prefix_ + "bookViews><" + prefix_ + "workbookView activeTab=\"" +
                      std::to_string(active_tab_) + "\"/></" + prefix_ + "bookViews>");
            }
            // An empty bookViews has no workbookView to edit, so it is opened and given one.
            if (in_views_ && tag.self_closing) {
                RawTag open(tag.raw);
                open.set_self_closing(false);
                replace_element(tag, open.str() + "<" + prefix_ + "workbookView activeTab=\"" +
                                         std::to_string(active_tab_) + "\"/></" + open.name() +
                                         ">");
            }
        } else if (tag.depth == 3 && in_views_ && tag.local == "workbookView" && !done_) {
            // Further views belong to other windows and keep their own active tab.
            done_ = true;
            RawTag view(tag.raw);
            view.set("activeTab", std::to_string(active_tab_));
            // The active tab must be among the visible tabs of the tab bar.
            if (parse_uint(view.get("firstSheet"), 0) > active_tab_) {
                view.set("firstSheet", std::to_string(active_tab_));
            }
            copy_to(tag.begin);
            write(view.str());
            skip_to(tag.end);
        }
    }
    void on_end(const EndTag& tag) override {
        if (tag.depth == 2) {
            in_views_ = false;
        }
    }

  private:
    std::size_t active_tab_;
    std::string prefix_;
    bool in_views_ = false;
    bool seen_views_ = false;
    bool done_ = false;
};

}  // namespace

// rewrite.edits must point to a set of edits, as the constructor dereferences it at once.
std::unique_ptr<MarkupEditor> make_sheet_editor(std::string part, SheetRewrite rewrite) {
    return std::make_unique<SheetEditor>(std::move(part), std::move(rewrite));
}

std::unique_ptr<MarkupEditor> make_workbook_editor(std::string part, std::size_t active_tab) {
    return std::make_unique<WorkbookEditor>(std::move(part), active_tab);
}

}  // namespace xlsx::detail
