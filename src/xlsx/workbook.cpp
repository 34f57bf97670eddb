// Workbook and worksheet: load, the virtual walk, the edit log and the save.
#include "xlsx/workbook.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <pugixml.hpp>
#include <random>
#include <set>
#include <unordered_map>

#include "core/file_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/rename.h"
#include "core/text.h"
#include "xlsx/drawing.h"
#include "xlsx/edited_part_source.h"
#include "xlsx/format.h"
#include "xlsx/model.h"
#include "xlsx/package.h"
#include "xlsx/sheet_rewrite.h"
#include "xlsx/sheet_stream.h"
#include "xlsx/xml.h"

namespace xlsx {

using namespace detail;

namespace {

// The r:id of a pugixml element, the prefix resolved through the declarations in scope.
std::string rel_id_of(const pugi::xml_node& node) {
    // Unprefixed attributes are passed over, since a default namespace does not apply to
    // attributes. For "r:id" the nearest "xmlns:r" up the tree decides: the inner loop stops at
    // the first declaration found, because it shadows any outer one. An id in some other namespace
    // is skipped and the search goes on; when none fits, the result is empty.
    for (const auto& attribute : node.attributes()) {
        const std::string_view name = attribute.name();
        const auto colon = name.find(':');
        if (colon == std::string_view::npos || name.substr(colon + 1) != "id") continue;
        const std::string declaration = "xmlns:" + std::string(name.substr(0, colon));
        for (pugi::xml_node scope = node; scope; scope = scope.parent()) {
            const auto uri = scope.attribute(declaration.c_str());
            if (uri) {
                if (is_relationship_namespace(uri.value())) return attribute.value();
                break;
            }
        }
    }
    return {};
}

// A missing child comes back as a null node, which pugixml lets the caller search further, as load
// does for bookViews and workbookView.
pugi::xml_node child_by_local(const pugi::xml_node& node, std::string_view local) {
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_element && local_name(child.name()) == local) return child;
    }
    return {};
}

// UTF-16 units that a byte of UTF-8 text adds: characters beyond the basic plane take two, and a
// continuation byte belongs to the character already counted.
std::size_t units_of_byte(unsigned char c) { return (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1; }

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) units += units_of_byte(c);
    return units;
}

// The length in bytes of the longest prefix of `text` that ends on a character boundary and
// takes at most `max_units` UTF-16 units.
std::size_t prefix_within_units(std::string_view text, std::size_t max_units) {
    // Only a lead byte adds units, so the limit can be passed only at the start of a character,
    // and that start is the cut. For "a" and an emoji with max_units 2, the count goes to 1, then
    // to 3 at byte 1, and 1 is returned: the emoji is left out whole rather than halved.
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        units += units_of_byte(static_cast<unsigned char>(text[at]));
        if (units > max_units) return at;
    }
    return text.size();
}

// Expects text already passed through sanitize_text, since the limit holds for the stored form,
// which may be longer than what the caller gave.
bool fits_in_cell(std::string_view clean) { return utf16_units(clean) <= MAX_CELL_TEXT; }

void check_position(std::uint32_t row, std::uint32_t column) {
    if (row < 1 || row > MAX_ROW)
        throw Error("row number out of range (1 to 1048576): " + std::to_string(row));
    if (column < 1 || column > MAX_COLUMN) {
        throw Error("column number out of range (1 to 16384): " + std::to_string(column));
    }
}

// Accepts ranges separated by single spaces: "A1:B5 D7" is split into "A1:B5" and "D7", and each
// corner is parsed. The parsed values are thrown away; what matters is the Error that
// parse_reference throws for a bad reference. Two spaces in a row give an empty range, which is no
// valid reference.
void check_sqref(std::string_view sqref) {
    if (sqref.empty()) throw Error("empty selected range");
    std::size_t at = 0;
    while (at < sqref.size()) {
        auto space = sqref.find(' ', at);
        if (space == std::string_view::npos) space = sqref.size();
        const auto range = sqref.substr(at, space - at);
        const auto colon = range.find(':');
        parse_reference(range.substr(0, colon));
        if (colon != std::string_view::npos) parse_reference(range.substr(colon + 1));
        at = space + 1;
    }
}

// What the walk may spend on rebuilding rows' link spans, counted as ranges in the set at each
// change of the set; real sheets need a few per hyperlink.
constexpr std::uint64_t MAX_LINK_SWEEP_WORK = std::uint64_t{1} << 24;

struct SheetState;

// What a loaded workbook is made of. `sheets` owns the worksheets while `states` holds plain
// pointers to their states in the same order, so an index means the same sheet in both. The
// stored_ values are those read from the file; active_tab has a value only when the save must
// rewrite the workbook part.
struct BookState {
    std::unique_ptr<Package> package;
    std::string workbook_part;
    std::size_t workbook_index = 0;
    bool strict = false;
    SharedStrings shared;
    std::vector<std::unique_ptr<Worksheet>> sheets;
    std::vector<SheetState*> states;  // the state of each of `sheets`
    std::size_t stored_active_tab = 0;
    std::size_t stored_first_sheet = 0;
    std::optional<std::size_t> active_tab;
};

// One sheet entry of the workbook, with what was read from its part and what has been changed
// since. Load fills `scan` and the links, which then stay as they are; changes go to `edits`,
// which walk lays over the stored cells and plan_save turns into a rewritten part. `book` points
// back to the owner for the shared strings.
struct SheetState {
    BookState* book = nullptr;
    std::string title;
    std::string part;
    std::size_t index = 0;
    bool chartsheet = false;
    bool hidden = false;
    // Set when an earlier <sheet> names the same part: the cells are that sheet's.
    const SheetState* same_part_as = nullptr;
    std::vector<Relationship> rels;
    std::string rels_prefix;  // of the root of the sheet's relationships part
    SheetScan scan;
    // Indexed by LinkRange::link, so reordering it would attach links to the wrong cells.
    std::vector<Hyperlink> links;
    std::vector<LinkRange> link_ranges;  // document order: the first that covers a position wins
    std::vector<LargeLinkRange> large_link_ranges;
    // The extent of the stored cells widened by the hyperlink ranges; later edits do not change
    // it.
    std::uint32_t max_row = 0;
    std::uint32_t max_column = 0;
    std::optional<std::size_t> drawing_index;  // the sheet's existing drawing part
    std::string drawing_part;
    SheetEdits edits;

    // Called first by the methods that edit cells, sizes or pictures. A sheet sharing a part is
    // refused so that the edits of one part live in one SheetEdits; with two sets, the later
    // rewrite would displace the earlier one in SavePlan::edited.
    void require_cells() const {
        if (chartsheet)
            throw Error("the sheet \"" + title + "\" is a chart sheet and has no cells");
        if (same_part_as) {
            throw Error("the sheet \"" + title + "\" is stored in the same part as the sheet \"" +
                        same_part_as->title + "\"; its cells are edited through that sheet");
        }
    }
    void load_hyperlinks();
    void check_link_overlap() const;
};

// Turns the raw hyperlinks of the scan into links and ranges. It needs rels and scan filled, and
// max_row and max_column set to the scan's values, beforehand. A relationship id that leads
// nowhere leaves the target empty, but a reference that cannot be parsed refuses the workbook.
void SheetState::load_hyperlinks() {
    std::unordered_map<std::string_view, const Relationship*> by_id;
    for (const auto& rel : rels) by_id.emplace(rel.id, &rel);
    for (const auto& raw : scan.hyperlinks) {
        Hyperlink link;
        if (!raw.rel_id.empty()) {
            if (const auto rel = by_id.find(raw.rel_id); rel != by_id.end())
                link.target = rel->second->target;
        }
        link.location = raw.location;
        const std::string_view ref = raw.ref;
        const auto colon = ref.find(':');
        std::pair<std::uint32_t, std::uint32_t> first, last;
        try {
            first = parse_reference(ref.substr(0, colon));
            last = colon == std::string_view::npos ? first : parse_reference(ref.substr(colon + 1));
        } catch (const Error&) {
            throw Error("the workbook is damaged: bad cell reference \"" + raw.ref +
                        "\" in a hyperlink of " + part);
        }
        // Clipped to the stored cells' rectangle: a range over a whole empty sheet holds nothing.
        LinkRange range;
        // The corners may come in either order, so "C5:A1" starts at row 1 and column 1. The clip
        // does not cut below the first corner: on a sheet whose cells end at D10, a link over
        // A1:XFD1048576 covers rows 1 to 10, while a link on F20 keeps row 20.
        range.first_row = std::min(first.first, last.first);
        range.first_column = std::min(first.second, last.second);
        range.last_row =
            std::min(std::max(first.first, last.first), std::max(range.first_row, scan.max_row));
        range.last_column = std::min(std::max(first.second, last.second),
                                     std::max(range.first_column, scan.max_column));
        range.link = static_cast<std::uint32_t>(links.size());
        links.push_back(std::move(link));
        link_ranges.push_back(range);
        max_row = std::max(max_row, range.last_row);
        max_column = std::max(max_column, range.last_column);
        if (range.positions() > MAX_LINKED_POSITIONS)
            large_link_ranges.push_back({raw.ref, range.positions()});
    }
    check_link_overlap();
}

// The walk rebuilds a row's link spans from the ranges covering it whenever that set changes.
// Real sheets hold single cells or a few ranges at a time; thousands of long ranges that start
// and end row after row would make those rebuilds a near-endless sum, so such a sheet is refused.
void SheetState::check_link_overlap() const {
    // A range over rows 3 to 5 gives +1 at row 3 and -1 at row 6. A range reaching the last row
    // needs no leaving event, as no row follows it.
    std::vector<std::pair<std::uint32_t, int>> events;  // row, ranges entering (+1) or leaving
    events.reserve(link_ranges.size() * 2);
    for (const LinkRange& range : link_ranges) {
        events.emplace_back(range.first_row, 1);
        if (range.last_row < MAX_ROW) events.emplace_back(range.last_row + 1, -1);
    }
    std::sort(events.begin(), events.end());
    std::uint64_t active = 0, work = 0;
    for (std::size_t at = 0; at < events.size();) {
        const std::uint32_t row = events[at].first;
        // The events of a row are added up before it is charged, since the walk rebuilds at most
        // once per row. A range's leaving row lies below its first row, so the count does not fall
        // under zero even though the sort puts -1 ahead of +1.
        for (; at < events.size() && events[at].first == row; ++at)
            active =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(active) + events[at].second);
        // Charges the row the number of ranges then active. With 6000 ranges, each starting a row
        // below the one before and all ending on the same later row, the charge is 1 + 2 + ... +
        // 6000 = 18,003,000, over the limit of 16,777,216. Links on 6000 single cells in different
        // rows cost 6000.
        work += active;
        if (work > MAX_LINK_SWEEP_WORK) {
            throw Error("the workbook cannot be read: the sheet \"" + title + "\" holds " +
                        std::to_string(link_ranges.size()) +
                        " hyperlinks whose ranges overlap row after row, more than any real "
                        "workbook holds");
        }
    }
}

}  // namespace

struct Workbook::Impl : BookState {};
struct Worksheet::Impl : SheetState {};

// --- Worksheet --------------------------------------------------------------------------------

Worksheet::Worksheet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr has to delete it.
Worksheet::~Worksheet() = default;

const std::string& Worksheet::title() const { return impl_->title; }
bool Worksheet::is_chartsheet() const { return impl_->chartsheet; }
bool Worksheet::is_hidden() const { return impl_->hidden; }
std::uint32_t Worksheet::max_row() const { return impl_->max_row; }
std::uint32_t Worksheet::max_column() const { return impl_->max_column; }

const std::vector<LargeLinkRange>& Worksheet::large_link_ranges() const {
    return impl_->large_link_ranges;
}

namespace {

// Stands for no row, no column or no link. As the largest value it drops out of std::min when walk
// compares the candidates.
constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

// Sweeps the hyperlink ranges row by row, holding only the ranges that cover the current row, so
// memory stays flat however many positions the ranges cover.
class LinkSweep {
  public:
    // by_start_ holds range numbers sorted by first row, while the ranges themselves keep document
    // order, which decides overlaps. Only a reference to `ranges` is kept, so the vector must
    // outlive the sweep and stay unchanged.
    explicit LinkSweep(const std::vector<LinkRange>& ranges) : ranges_(ranges) {
        by_start_.resize(ranges.size());
        for (std::uint32_t i = 0; i < by_start_.size(); ++i) by_start_[i] = i;
        std::stable_sort(by_start_.begin(), by_start_.end(), [&](std::uint32_t a, std::uint32_t b) {
            return ranges_[a].first_row < ranges_[b].first_row;
        });
    }

    // The first row from `row` on that some range covers, NONE when there is none.
    std::uint32_t next_row(std::uint32_t row) const {
        if (!active_.empty() && max_last_ >= row) return row;
        return next_start_ < by_start_.size()
                   ? std::max(row, ranges_[by_start_[next_start_]].first_row)
                   : NONE;
    }

    // A row on which the set of ranges stays as it was costs nothing.
    void enter_row(std::uint32_t row) {
        // Rows must be entered in rising order, because ranges are taken from by_start_ once and
        // dropped for good after their last row. min_last_ tells without a scan whether an active
        // range has ended: with ranges ending on rows 4 and 9, entering row 5 drops the first, and
        // entering rows 6 to 9 changes nothing unless a range starts there.
        bool changed = false;
        if (row > min_last_) {
            std::erase_if(active_, [&](std::uint32_t i) { return ranges_[i].last_row < row; });
            changed = true;
        }
        while (next_start_ < by_start_.size() && ranges_[by_start_[next_start_]].first_row <= row) {
            const std::uint32_t i = by_start_[next_start_++];
            // A range can start and end on rows the walk skipped, as happens once it follows only
            // stored cells and edits; it is consumed here but does not become active.
            if (ranges_[i].last_row >= row) {
                active_.push_back(i);
                changed = true;
            }
        }
        if (!changed) return;
        build_spans();
        min_last_ = NONE;
        max_last_ = 0;
        for (const std::uint32_t i : active_) {
            min_last_ = std::min(min_last_, ranges_[i].last_row);
            max_last_ = std::max(max_last_, ranges_[i].last_row);
        }
    }

    // The link at a column of the current row, NONE when no range covers it.
    std::uint32_t link_at(std::uint32_t column) const {
        const Span* span = span_from(column);
        return span && span->first <= column ? span->link : NONE;
    }

    // The first column from `column` on that a range covers in the current row, NONE if none.
    std::uint32_t next_column(std::uint32_t column) const {
        const Span* span = span_from(column);
        return span ? std::max(column, span->first) : NONE;
    }

  private:
    struct Span {
        std::uint32_t first, last, link;
    };

    const Span* span_from(std::uint32_t column) const {
        const auto it = std::lower_bound(spans_.begin(), spans_.end(), column,
                                         [](const Span& s, std::uint32_t c) { return s.last < c; });
        return it == spans_.end() ? nullptr : &*it;
    }

    // Disjoint column spans of the current row; where ranges overlap, the earlier one's link.
    // The columns covered so far are kept merged, so that each range costs only the gaps it
    // fills, however many ranges overlap.
    void build_spans() {
        // Take link 0 over columns 3 to 5 and link 1 over columns 1 to 8 on one row. Link 0 gives
        // the span 3-5. For link 1 the loop meets that covered block, adds 1-2 before it, goes on
        // from 6 and adds 6-8, and the merged block becomes 1-8. Column 4 keeps link 0.
        std::sort(active_.begin(), active_.end());  // document order
        spans_.clear();
        std::map<std::uint32_t, std::uint32_t> covered;  // first column -> last column, merged
        for (const std::uint32_t i : active_) {
            const LinkRange& range = ranges_[i];
            std::uint32_t from = range.first_column;
            const std::uint32_t to = range.last_column;
            std::uint32_t merged_first = from, merged_last = to;
            auto it = covered.upper_bound(from);
            // The block before the upper bound may still reach into this range; without the step
            // back its columns would be given out twice.
            if (it != covered.begin() && std::prev(it)->second >= from) --it;
            while (from <= to) {
                if (it == covered.end() || it->first > to) {
                    spans_.push_back({from, to, range.link});
                    break;
                }
                if (it->first > from) spans_.push_back({from, it->first - 1, range.link});
                merged_first = std::min(merged_first, it->first);
                merged_last = std::max(merged_last, it->second);
                from = it->second + 1;
                it = covered.erase(it);
            }
            covered[merged_first] = merged_last;
        }
        std::sort(spans_.begin(), spans_.end(),
                  [](const Span& a, const Span& b) { return a.first < b.first; });
    }

    const std::vector<LinkRange>& ranges_;
    std::vector<std::uint32_t> by_start_;
    std::size_t next_start_ = 0;
    std::vector<std::uint32_t> active_;
    std::uint32_t min_last_ = NONE;  // the rows the active ranges end on
    std::uint32_t max_last_ = 0;
    std::vector<Span> spans_;
};

}  // namespace

// Merges three sources, the stored cells, the edited positions and the linked ranges, into one
// pass row by row and column by column. Each step jumps to the smallest next row or column among
// them, so empty stretches cost nothing. Stored cells and edit keys are consumed from the front,
// so both must be in row, then column order. The same Cell object is reused for each visit; a
// visitor that wants to keep one must copy it.
void Worksheet::walk(const std::function<void(const Cell&)>& visit) {
    SheetState& s = *impl_;
    // A sheet sharing another's part shows nothing of its own: its cells were visited there.
    if (s.chartsheet || s.same_part_as) return;
    const std::vector<StoredCell>& stored = s.scan.cells;
    // Edited positions count as held; the set is fixed when the walk begins.
    std::vector<std::uint64_t> edited;
    edited.reserve(s.edits.cells.size());
    for (const auto& [key, text] : s.edits.cells) edited.push_back(key);
    LinkSweep links(s.link_ranges);
    std::uint64_t link_only = 0;
    bool cut = false;

    std::size_t next_stored = 0;
    std::size_t next_edited = 0;
    Cell cell;
    for (std::uint32_t row = 1;; ++row) {
        // Once the limit is reached, only stored cells and edits lead to further rows.
        std::uint32_t next = cut ? NONE : links.next_row(row);
        if (next_stored < stored.size()) next = std::min(next, stored[next_stored].row);
        if (next_edited < edited.size()) next = std::min(next, key_row(edited[next_edited]));
        if (next == NONE) break;
        row = next;
        links.enter_row(row);
        for (std::uint32_t column = 1;; ++column) {
            const bool stored_here = next_stored < stored.size() && stored[next_stored].row == row;
            const bool edited_here =
                next_edited < edited.size() && key_row(edited[next_edited]) == row;
            std::uint32_t c = cut ? NONE : links.next_column(column);
            if (stored_here) c = std::min<std::uint32_t>(c, stored[next_stored].column);
            if (edited_here) c = std::min(c, key_column(edited[next_edited]));
            if (c == NONE) break;
            column = c;
            cell.row = row;
            cell.column = column;
            cell.kind = CellKind::Empty;
            cell.value.clear();
            cell.hyperlink.reset();
            bool held = false;
            if (stored_here && stored[next_stored].column == column) {
                const StoredCell& record = stored[next_stored++];
                cell.kind = record.kind;
                // `at` is an index into the workbook's shared strings for shared text, and a place
                // in the sheet's own text store otherwise.
                if (record.shared)
                    cell.value = s.book->shared[record.at];
                else
                    cell.value = stored_text(s.scan.texts, record.at);
                held = true;
            }
            if (edited_here && key_column(edited[next_edited]) == column) {
                ++next_edited;
                held = true;
            }
            if (const std::uint32_t link = links.link_at(column); link != NONE) {
                cell.hyperlink = s.links[link];
                // Counts the positions that exist only because of a link. When the limit is
                // reached, this position is still visited; after that next_row and next_column are
                // no longer asked, so what remains are stored cells and edits, which still get
                // their links through link_at.
                if (!held && ++link_only >= MAX_LINKED_POSITIONS && !cut) {
                    cut = true;
                    // A range too large on its own is reported to the run's log by the caller.
                    if (s.large_link_ranges.empty())
                        core::log_warning("工作表 [" + s.title + "] 的超链接范围过大，只读取前 " +
                                          std::to_string(MAX_LINKED_POSITIONS) +
                                          " 个只有超链接的单元格");
                }
            }
            if (!s.edits.cells.empty()) {
                // Looked up in the live edits rather than the copied keys: text the visitor sets
                // on a position still to come is shown when the walk gets there, provided a stored
                // cell, an earlier edit or a link leads to it. An empty edit is reported as an
                // Empty cell, not dropped.
                const auto edit = s.edits.cells.find(cell_key(row, column));
                if (edit != s.edits.cells.end()) {
                    cell.kind = edit->second.empty() ? CellKind::Empty : CellKind::Text;
                    cell.value = edit->second;
                }
            }
            visit(cell);
        }
    }
}

std::string fit_cell_text(std::string_view text) {
    // Storing only ever lengthens a text (escapes, replacement characters), so each round cuts the
    // raw text by at least as many characters as its stored form is over the limit.
    std::string_view cut = text.substr(0, prefix_within_units(text, MAX_CELL_TEXT));
    for (std::string clean = sanitize_text(cut); !fits_in_cell(clean); clean = sanitize_text(cut)) {
        const std::size_t over = utf16_units(clean) - MAX_CELL_TEXT;
        cut = cut.substr(0, prefix_within_units(cut, utf16_units(cut) - over));
    }
    return std::string(cut);
}

// Only records the edit: the loaded cells stay as they were, and the part is written at the save.
// The text is measured after sanitize_text because the stored form is what counts. A text that is
// too long is refused, not cut. A second call for the same cell replaces the first.
void Worksheet::set_cell_text(std::uint32_t row, std::uint32_t column, std::string_view text) {
    impl_->require_cells();
    check_position(row, column);
    std::string clean = sanitize_text(text);
    if (!fits_in_cell(clean)) {
        throw Error("a cell holds at most 32767 characters; the text for " +
                    make_reference(row, column) + " is longer");
    }
    impl_->edits.cells[cell_key(row, column)] = std::move(clean);
}

void Worksheet::set_row_height(std::uint32_t row, double points) {
    impl_->require_cells();
    check_position(row, 1);
    // The finite check is needed because NaN compares false with 0 and would pass the second test.
    if (!std::isfinite(points) || points < 0)
        throw Error("invalid row height: " + format_number(points));
    impl_->edits.row_heights[row] = points;
}

std::optional<double> Worksheet::column_width(std::uint32_t column) const {
    check_position(1, column);
    // An edit hides the stored width. An empty result means that neither an edit nor a stored span
    // covers the column, so the caller has to apply a default.
    if (const auto edit = impl_->edits.column_widths.find(column);
        edit != impl_->edits.column_widths.end())
        return edit->second;
    // Ranges must not overlap; should a crafted sheet overlap them, the first one counts.
    for (const ColumnSpan& span : impl_->scan.columns) {
        if (span.min <= column && column <= span.max) return span.width;
    }
    return std::nullopt;
}

void Worksheet::set_column_width(std::uint32_t column, double width) {
    impl_->require_cells();
    check_position(1, column);
    if (!std::isfinite(width) || width < 0)
        throw Error("invalid column width: " + format_number(width));
    impl_->edits.column_widths[column] = width;
}

namespace {
void check_picture_size(std::int64_t width_px, std::int64_t height_px) {
    constexpr std::int64_t LIMIT = std::int64_t{1} << 31;  // keeps the EMU extent within range
    if (width_px < 0 || height_px < 0 || width_px > LIMIT || height_px > LIMIT) {
        throw Error("invalid picture size: " + std::to_string(width_px) + "x" +
                    std::to_string(height_px));
    }
}
}  // namespace

// The checks run before the edit list is touched, so a refused picture leaves the sheet as it was.
// The bytes are moved into the edit and stay in memory with it, where add_picture_file keeps only
// the path. Each call appends, so one cell may get several pictures.
void Worksheet::add_picture(std::uint32_t row, std::uint32_t column, std::string bytes,
                            ImageFormat format, std::int64_t width_px, std::int64_t height_px) {
    impl_->require_cells();
    check_position(row, column);
    check_picture_size(width_px, height_px);
    check_signature(bytes, format);
    PictureEdit picture;
    picture.row = row;
    picture.column = column;
    picture.format = format;
    picture.bytes = std::move(bytes);
    picture.width_px = width_px;
    picture.height_px = height_px;
    impl_->edits.pictures.push_back(std::move(picture));
}

void Worksheet::add_picture_file(std::uint32_t row, std::uint32_t column,
                                 const std::filesystem::path& path, ImageFormat format,
                                 std::int64_t width_px, std::int64_t height_px) {
    impl_->require_cells();
    check_position(row, column);
    check_picture_size(width_px, height_px);
    std::string head;
    try {
        // Only the head of the file is read here, for check_signature to compare with the format
        // at once. The content is read when the archive is written, so the file has to stay in
        // place until then.
        head = core::read_file_head(core::to_utf8(path), 16);
    } catch (const std::exception&) {
        throw Error("cannot open the picture file: " + core::to_utf8(path));
    }
    check_signature(head, format);
    PictureEdit picture;
    picture.row = row;
    picture.column = column;
    picture.format = format;
    picture.file = path;
    picture.width_px = width_px;
    picture.height_px = height_px;
    impl_->edits.pictures.push_back(std::move(picture));
}

void Worksheet::set_view(std::string_view top_left, std::string_view active_cell,
                         std::string_view sqref) {
    // The arguments are checked before the early return, so a bad reference is reported for chart
    // sheets too.
    parse_reference(top_left);
    parse_reference(active_cell);
    check_sqref(sqref);
    // A chart sheet's view has no cells to show or select; a shared part's view is the first
    // sheet's.
    if (impl_->chartsheet || impl_->same_part_as) return;
    impl_->edits.view =
        ViewEdit{std::string(top_left), std::string(active_cell), std::string(sqref)};
}

// --- Workbook ---------------------------------------------------------------------------------

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving a Workbook moves the pointer to Impl, not the Impl itself, so the `book` pointers held by
// the sheets and the references given out by sheet() stay valid.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

std::size_t Workbook::sheet_count() const { return impl_->sheets.size(); }

std::vector<std::string> Workbook::sheet_titles() const {
    std::vector<std::string> titles;
    for (const auto& sheet : impl_->sheets) titles.push_back(sheet->title());
    return titles;
}

Worksheet& Workbook::sheet(std::size_t index) {
    if (index >= impl_->sheets.size()) throw Error("no sheet number " + std::to_string(index + 1));
    return *impl_->sheets[index];
}

Worksheet* Workbook::sheet_by_title(std::string_view title) {
    for (auto& sheet : impl_->sheets) {
        if (sheet->title() == title) return sheet.get();
    }
    return nullptr;
}

// Records only what differs from the file. A sheet whose stored selection already is the wanted
// one has its edit cleared, so going back to the stored choice undoes an earlier selection edit.
void Workbook::set_active_sheet(std::size_t index) {
    if (index >= impl_->sheets.size()) throw Error("no sheet number " + std::to_string(index + 1));
    for (std::size_t i = 0; i < impl_->sheets.size(); ++i) {
        Worksheet::Impl& sheet = *impl_->sheets[i]->impl_;
        if (sheet.same_part_as) continue;  // the part's own sheet decides its view
        // Choosing a sheet that borrows another's part selects the sheet owning that part, since
        // the selection is stored in the part.
        const bool selected = i == index || impl_->sheets[index]->impl_->same_part_as == &sheet;
        if (selected == sheet.scan.tab_selected)
            sheet.edits.tab_selected.reset();
        else
            sheet.edits.tab_selected = selected;
    }
    // With a stored active tab of 1 and a stored first sheet of 3, choosing tab 1 still records an
    // edit, because the first sheet lies beyond the chosen tab; with a first sheet of 0 nothing is
    // recorded.
    if (index != impl_->stored_active_tab || impl_->stored_first_sheet > index)
        impl_->active_tab = index;
    else
        impl_->active_tab.reset();
}

// Reads the package from the outside in: package relationships, workbook part, shared strings,
// then the sheets in workbook order. The shared strings come before the sheets because scan_sheet
// checks string indexes against their count. The returned book keeps its Package, since the save
// reads and copies entries from it again.
Workbook Workbook::load(const std::filesystem::path& path) {
    auto book = std::make_unique<Impl>();
    book->package = std::make_unique<Package>(path);
    const Package& package = *book->package;
    const std::string label = package.label();

    // The package relationships name the workbook part.
    for (const auto& rel : read_relationships(package, "").items) {
        if (has_type(rel, "officeDocument") && !rel.external) {
            // The second form of the target is used only when the first names no entry and the
            // second does; otherwise the first stays and appears in the error message below.
            book->workbook_part = resolve_target("", rel.target);
            if (!package.contains(book->workbook_part) &&
                package.contains(resolve_target("", rel.target, false))) {
                book->workbook_part = resolve_target("", rel.target, false);
            }
            break;
        }
    }
    if (book->workbook_part.empty()) {
        throw Error("not a valid .xlsx workbook (the package names no workbook part): " + label);
    }
    const auto workbook_index = package.find(book->workbook_part);
    if (!workbook_index) {
        throw Error("not a valid .xlsx workbook (its workbook part " + book->workbook_part +
                    " is missing): " + label);
    }
    book->workbook_index = *workbook_index;
    // From here on the entry's own name is used, because write_archive looks up the plan by exact
    // entry name. The sheets' `part` is set the same way.
    book->workbook_part = package.name(*workbook_index);

    pugi::xml_document workbook;
    load_dom(package, *workbook_index, workbook);
    const pugi::xml_node root = workbook.document_element();
    if (local_name(root.name()) != "workbook") {
        throw Error("not a valid .xlsx workbook (its workbook part holds no workbook): " + label);
    }
    book->strict = root.attribute("xmlns").value() == STRICT_MAIN_NS;
    if (const auto view = child_by_local(child_by_local(root, "bookViews"), "workbookView")) {
        book->stored_active_tab = view.attribute("activeTab").as_uint(0);
        book->stored_first_sheet = view.attribute("firstSheet").as_uint(0);
    }
    const auto workbook_rels = read_relationships(package, book->workbook_part).items;
    for (const auto& rel : workbook_rels) {
        if (has_type(rel, "sharedStrings") && !rel.external) {
            if (const auto index = find_target(package, book->workbook_part, rel.target)) {
                book->shared = read_shared_strings(package, *index);
            }
            break;
        }
    }

    // Maps a part's index to the first sheet that names it. The pointers stay good when a state
    // passes to its Worksheet, because only the unique_ptr is moved.
    std::unordered_map<std::size_t, const SheetState*> first_of_part;
    for (const auto& node : child_by_local(root, "sheets").children()) {
        if (node.type() != pugi::node_element || local_name(node.name()) != "sheet") continue;
        auto sheet = std::make_unique<Worksheet::Impl>();
        sheet->book = book.get();
        sheet->title = node.attribute("name").value();
        const std::string_view state = node.attribute("state").value();
        sheet->hidden = state == "hidden" || state == "veryHidden";
        const std::string id = rel_id_of(node);
        const Relationship* rel = find_relationship(workbook_rels, id);
        if (!rel) {
            throw Error("the workbook is damaged: the sheet \"" + sheet->title +
                        "\" has no part: " + label);
        }
        const std::string part = resolve_target(book->workbook_part, rel->target);
        const auto index = find_target(package, book->workbook_part, rel->target);
        if (!index) {
            throw Error("the workbook is damaged: the part " + part + " of the sheet \"" +
                        sheet->title + "\" is missing: " + label);
        }
        sheet->index = *index;
        sheet->part = package.name(*index);
        sheet->chartsheet = !has_type(*rel, "worksheet");
        // Several <sheet> entries may name one part: it is read once, for the first of them.
        if (const auto first = first_of_part.find(*index); first != first_of_part.end()) {
            // The entry keeps its place in both lists, so sheet numbers still match the workbook,
            // but its scan stays empty.
            sheet->same_part_as = first->second;
            book->states.push_back(sheet.get());
            book->sheets.push_back(std::unique_ptr<Worksheet>(new Worksheet(std::move(sheet))));
            continue;
        }
        first_of_part.emplace(*index, sheet.get());
        RelationshipsPart sheet_rels = read_relationships(package, sheet->part);
        sheet->rels = std::move(sheet_rels.items);
        sheet->rels_prefix = std::move(sheet_rels.root_prefix);
        sheet->scan = scan_sheet(package, *index, book->shared.size());
        // Refused now rather than at the save, after every download.
        if (!sheet->scan.utf8) {
            throw Error(
                "the sheet \"" + sheet->title + "\" is stored in an encoding other than " +
                "UTF-8 (such as UTF-16), which this program cannot edit; save the workbook " +
                "again in a spreadsheet program: " + label);
        }
        // Clearing these before load_hyperlinks leaves a chart sheet with a size of 0 by 0 and no
        // links.
        if (sheet->chartsheet) {
            sheet->scan.max_row = sheet->scan.max_column = 0;
            sheet->scan.hyperlinks.clear();
        }
        sheet->max_row = sheet->scan.max_row;
        sheet->max_column = sheet->scan.max_column;
        sheet->load_hyperlinks();
        if (!sheet->scan.drawing_rel_id.empty()) {
            if (const Relationship* drawing =
                    find_relationship(sheet->rels, sheet->scan.drawing_rel_id)) {
                if (const auto drawing_index = find_target(package, sheet->part, drawing->target)) {
                    sheet->drawing_index = *drawing_index;
                    sheet->drawing_part = package.name(*drawing_index);
                }
            }
        }
        book->states.push_back(sheet.get());
        book->sheets.push_back(std::unique_ptr<Worksheet>(new Worksheet(std::move(sheet))));
    }
    return Workbook(std::move(book));
}

// --- save -------------------------------------------------------------------------------------

namespace {

// Everything a save writes besides the copied entries.
struct SavePlan {
    std::map<std::string, std::string> replaced;                 // entry name -> new content
    std::map<std::string, std::string> added;                    // new entry name -> content
    // Points into SheetEdits::pictures, so no picture may be added while the plan is in use.
    std::map<std::string, const PictureEdit*> media;             // new media entry -> picture
    std::set<std::string> taken;                                 // lower-case names in use
    std::vector<std::pair<std::string, std::string>> overrides;  // part name, content type
    std::set<ImageFormat> formats;
    std::map<std::size_t, std::string> new_drawing_rel;  // sheet index -> r:id of its new drawing
    std::map<std::string, RelationshipsPart> drawing_rels;  // drawing part -> its relationships
    // Parts re-streamed through an editor, by entry name.
    std::map<std::string, std::unique_ptr<EditedPartSource>> edited;

    // Names are compared in lower case, so "Image1.PNG" blocks "image1.png". plan_save enters the
    // names of the package before anything asks for a new one.
    bool take(const std::string& name) { return taken.insert(core::ascii_lower(name)).second; }
    std::string unique_name(const std::string& stem, const std::string& extension) {
        for (std::size_t n = 1;; ++n) {
            std::string name = stem + std::to_string(n) + "." + extension;
            if (take(name)) return name;
        }
    }
};

std::string root_prefix(const std::string& xml) {
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size())) return {};
    const std::string name = document.document_element().name();
    const auto colon = name.find(':');
    return colon == std::string::npos ? std::string() : name.substr(0, colon + 1);
}

// Adds relationships to a part's relationships part (new or existing) in the plan.
void add_relationships(const Package& package, SavePlan& plan, const std::string& part,
                       const std::string& elements_for_new) {
    // Builds on what the plan already holds: content replaced earlier in this plan is taken before
    // the package's own, and a part created earlier in this plan is extended. Starting from the
    // package each time would lose the relationships of an earlier call.
    const std::string rels = rels_part_of(part);
    if (const auto index = package.find(rels)) {
        const std::string& name = package.name(*index);
        auto it = plan.replaced.find(name);
        std::string current = it != plan.replaced.end() ? it->second : package.read(*index);
        plan.replaced[name] = insert_before_root_end(std::move(current), elements_for_new);
    } else {
        auto it = plan.added.find(rels);
        if (it == plan.added.end()) {
            plan.take(rels);
            plan.added[rels] = new_relationships(elements_for_new);
        } else {
            it->second = insert_before_root_end(std::move(it->second), elements_for_new);
        }
    }
}

// Plans, for one sheet, the media entries, the relationships that tie the drawing to them, and the
// drawing itself. A sheet with a drawing gets its pictures appended to it. One without gets a new
// drawing part, a content type override and a relationship from the sheet, whose id is left in
// new_drawing_rel for plan_save to pass to the sheet's rewrite.
void plan_pictures(const Package& package, bool strict, SheetState& sheet, std::size_t sheet_number,
                   SavePlan& plan) {
    const auto& pictures = sheet.edits.pictures;
    if (pictures.empty()) return;
    std::string drawing_part = sheet.drawing_part;
    if (!sheet.drawing_index) drawing_part = plan.unique_name("xl/drawings/drawing", "xml");
    // Sheets may share a drawing part: later sheets build on what earlier ones added.
    auto known = plan.drawing_rels.find(drawing_part);
    if (known == plan.drawing_rels.end()) {
        known = plan.drawing_rels
                    .emplace(drawing_part, sheet.drawing_index
                                               ? read_relationships(package, drawing_part)
                                               : RelationshipsPart{})
                    .first;
    }
    std::vector<Relationship>& drawing_rels = known->second.items;
    const std::string& rel_prefix = known->second.root_prefix;

    std::vector<NewPicture> entries;
    std::string rel_elements;
    for (const auto& picture : pictures) {
        const std::string media =
            plan.unique_name("xl/media/image", std::string(extension_of(picture.format)));
        plan.media[media] = &picture;
        plan.formats.insert(picture.format);
        Relationship rel;
        // The new relationship joins drawing_rels at the end of this step, so that the next
        // picture, or the next sheet on the same drawing, is given another id.
        rel.id = next_relationship_id(drawing_rels);
        rel.type = relationship_type(strict, "image");
        rel.target = relative_target(drawing_part, media);
        rel_elements += relationship_markup(rel_prefix, rel.id, rel.type, rel.target);
        entries.push_back({&picture, rel.id});
        drawing_rels.push_back(std::move(rel));
    }
    if (sheet.drawing_index) {
        // A drawing already changed for an earlier sheet is taken from the plan; reading it from
        // the package again would drop that sheet's pictures.
        const auto earlier = plan.replaced.find(drawing_part);
        plan.replaced[drawing_part] = append_to_drawing(
            earlier != plan.replaced.end() ? earlier->second : package.read(*sheet.drawing_index),
            entries, strict);
    } else {
        plan.added[drawing_part] = new_drawing(entries, strict);
        plan.overrides.emplace_back("/" + drawing_part, std::string(DRAWING_CONTENT_TYPE));
        const std::string id = next_relationship_id(sheet.rels);
        add_relationships(
            package, plan, sheet.part,
            relationship_markup(sheet.rels_prefix, id, relationship_type(strict, "drawing"),
                                relative_target(sheet.part, drawing_part)));
        plan.new_drawing_rel[sheet_number] = id;
    }
    add_relationships(package, plan, drawing_part, rel_elements);
}

// Runs after the pictures of all sheets are planned, since it reads the formats and overrides they
// collected. A Default already given for an extension is not repeated, so with png declared and
// only PNG pictures added to existing drawings, nothing changes and the part is copied as it is.
void plan_content_types(const Package& package, SavePlan& plan) {
    if (plan.formats.empty() && plan.overrides.empty()) return;
    const auto index = package.find("[Content_Types].xml");
    if (!index) throw Error("the workbook is damaged: it has no [Content_Types].xml");
    const std::string content = package.read(*index);
    pugi::xml_document document;
    if (!document.load_buffer(content.data(), content.size())) {
        throw Error("the workbook is damaged: malformed XML in [Content_Types].xml");
    }
    std::set<std::string> defaults;
    for (const auto& node : document.document_element().children()) {
        if (local_name(node.name()) == "Default")
            defaults.insert(core::ascii_lower(node.attribute("Extension").value()));
    }
    const std::string prefix = root_prefix(content);
    std::string elements;
    for (const ImageFormat format : plan.formats) {
        const std::string extension(extension_of(format));
        if (defaults.count(extension)) continue;
        elements += "<" + prefix + "Default Extension=\"" + extension + "\" ContentType=\"" +
                    std::string(content_type_of(format)) + "\"/>";
    }
    for (const auto& [part, type] : plan.overrides) {
        elements += "<" + prefix + "Override PartName=\"" + escape_xml(part) + "\" ContentType=\"" +
                    type + "\"/>";
    }
    if (!elements.empty())
        plan.replaced[package.name(*index)] = insert_before_root_end(content, elements);
}

std::atomic<unsigned> temp_counter{0};

// A short name of its own rather than one built from the target's: a target whose name just fits
// the file system's limit must not fail for its temporary file.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    // The salt is drawn once per process and tells apart processes saving to one folder; the
    // atomic counter tells apart the saves of one process, whatever thread they run on. The file
    // sits in the target's folder so that commit need not move it between file systems.
    static const unsigned salt = std::random_device{}();
    char name[48];
    std::snprintf(name, sizeof name, ".~%08x%u.tmp", salt, temp_counter++);
    return target.parent_path() / core::to_path(name);
}

// libzip takes names as UTF-8 on every platform (on Windows it opens them as UTF-16).
zip_source_t* file_source(const std::filesystem::path& path, zip_error_t* error) {
    return zip_source_file_create(core::to_utf8(core::system_path(path)).c_str(), 0, -1, error);
}

// Removes the temporary file unless the save got as far as renaming it.
struct TempFile {
    std::filesystem::path path;
    bool keep = false;
    ~TempFile() {
        if (!keep) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
};

}  // namespace

namespace {

// Frees an archive that was not closed: nothing of it is written.
struct DiscardArchive {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, DiscardArchive>;

// Every entry of the result: new content, parts re-streamed through an editor, copies.
SavePlan plan_save(BookState& book) {
    // Works out the whole result before writing starts. Pictures come first, as they decide the
    // new drawing ids used for the sheets below. The edits are only read, so a later save to
    // another path writes them again. The plan points into the book and must not outlive it.
    const Package& package = *book.package;
    SavePlan plan;
    for (std::size_t i = 0; i < package.entry_count(); ++i)
        plan.taken.insert(core::ascii_lower(package.name(i)));
    for (std::size_t i = 0; i < book.states.size(); ++i)
        plan_pictures(package, book.strict, *book.states[i], i, plan);
    plan_content_types(package, plan);

    for (std::size_t i = 0; i < book.states.size(); ++i) {
        SheetState& sheet = *book.states[i];
        const auto drawing = plan.new_drawing_rel.find(i);
        // A sheet whose markup needs no change stays out of the plan, and write_archive copies its
        // entry.
        if (!sheet.edits.sheet_xml_changes(sheet.drawing_index.has_value())) continue;
        if (!sheet.scan.utf8) {
            throw Error("cannot save the workbook: the sheet \"" + sheet.title +
                        "\" is stored as UTF-16, which this program cannot edit");
        }
        SheetRewrite rewrite;
        rewrite.edits = &sheet.edits;
        rewrite.chartsheet = sheet.chartsheet;
        rewrite.strict = book.strict;
        // Row spans are handed over only when the scan found the sheet in order; otherwise the
        // rewrite gets the stored positions and rows instead. These are pointers into the scan,
        // which the copy of `rewrite` captured below shares.
        if (sheet.scan.in_order && !sheet.scan.row_spans.empty())
            rewrite.row_spans = &sheet.scan.row_spans;
        if (!sheet.scan.in_order) {
            rewrite.stored_positions = &sheet.scan.stored_positions;
            rewrite.stored_rows = &sheet.scan.stored_rows;
        }
        if (drawing != plan.new_drawing_rel.end()) rewrite.new_drawing_rel_id = drawing->second;
        const std::string part = sheet.part;
        plan.edited[sheet.part] = std::make_unique<EditedPartSource>(
            package, sheet.index, [part, rewrite] { return make_sheet_editor(part, rewrite); });
    }
    if (book.active_tab) {
        const std::string part = book.workbook_part;
        const std::size_t tab = *book.active_tab;
        plan.edited[part] = std::make_unique<EditedPartSource>(
            package, book.workbook_index, [part, tab] { return make_workbook_editor(part, tab); });
    }
    return plan;
}

ArchivePtr create_archive(const std::filesystem::path& file, const std::string& target_text) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = file_source(file, &error);
    zip_t* archive =
        source ? zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
    // An opened archive owns the source; if opening fails, the source is still ours and has to be
    // freed. The reason is copied into a string before zip_error_fini releases the error.
    if (!archive) {
        if (source) zip_source_free(source);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Error("cannot save the workbook to " + target_text + " (" + reason + ")");
    }
    zip_error_fini(&error);
    return ArchivePtr(archive);
}

// Writes the planned archive to `file`; on failure nothing is left open.
void write_archive(const Package& package, const SavePlan& plan, const std::filesystem::path& file,
                   const std::string& target_text) {
    // The archive is discarded when an exception leaves the function. libzip reads the sources
    // only at zip_close, so the plan, the package and the picture bytes have to stay alive and
    // unchanged until then.
    ArchivePtr out = create_archive(file, target_text);
    const auto fail = [&](const std::string& what) {
        throw Error("cannot save the workbook to " + target_text + ": " + what + " (" +
                    zip_strerror(out.get()) + ")");
    };
    const auto add = [&](const std::string& name, zip_source_t* source, bool compress, bool store) {
        if (!source) fail("cannot prepare " + name);
        const zip_int64_t index = zip_file_add(out.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            fail("cannot add " + name);
        }
        // The fastest deflate level: re-streamed sheets are big, and level 1 costs little in size.
        if (compress)
            zip_set_file_compression(out.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     1);
        if (store)
            zip_set_file_compression(out.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    };
    const auto buffer_source = [&](const std::string& content) {
        // The last argument tells libzip not to free the data, which stays owned by the plan or
        // the picture edit.
        return zip_source_buffer(out.get(), content.data(), content.size(), 0);
    };

    std::set<std::string> written;
    for (std::size_t i = 0; i < package.entry_count(); ++i) {
        const std::string& name = package.name(i);
        if (!written.insert(name).second) continue;  // a duplicate name can only be written once
        if (const auto it = plan.replaced.find(name); it != plan.replaced.end()) {
            add(name, buffer_source(it->second), true, false);
        } else if (const auto e = plan.edited.find(name); e != plan.edited.end()) {
            add(name, e->second->create(), false, false);  // deflated by the source
        } else {
            // The compressed bytes are copied as they are, so an untouched entry is neither
            // inflated nor deflated again.
            add(name, zip_source_zip(out.get(), package.archive(), i, ZIP_FL_COMPRESSED, 0, -1),
                false, false);
        }
    }
    for (const auto& [name, content] : plan.added) add(name, buffer_source(content), true, false);
    for (const auto& [name, picture] : plan.media) {
        // Pictures are compressed already; BMP is not.
        const bool store = picture->format != ImageFormat::Bmp;
        if (picture->file.empty()) {
            add(name, buffer_source(picture->bytes), !store, store);
        } else {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(picture->file, ec)) {
                throw Error("cannot save the workbook: the picture file is missing: " +
                            core::to_utf8(picture->file));
            }
            zip_error_t file_error;
            zip_error_init(&file_error);
            zip_source_t* source = file_source(picture->file, &file_error);
            zip_error_fini(&file_error);
            add(name, source, !store, store);
        }
    }

    // The re-streamed parts are produced during zip_close, where a failure inside a source reaches
    // libzip only as an error code. The exception kept by the source tells the real reason, so it
    // is looked for before the general message. After a failed close the archive is still open,
    // and DiscardArchive frees it.
    if (zip_close(out.get()) != 0) {
        for (const auto& [name, source] : plan.edited) {
            if (!source->error()) continue;
            try {
                std::rethrow_exception(source->error());
            } catch (const Error& e) {
                throw Error(std::string("cannot save the workbook: ") + e.what());
            }
        }
        fail("writing failed");
    }
    (void)out.release();  // closed: zip_close freed it
}

// Puts the written file in place of `path`; a result never replaces a file, so the rename fails
// when the name is taken meanwhile.
void commit(TempFile& temp, const std::filesystem::path& path, const std::string& target_text) {
    try {
        core::rename_no_replace(core::to_utf8(temp.path), core::to_utf8(path));
    } catch (const std::runtime_error& e) {
        throw Error("cannot save the workbook to " + target_text + " (" + e.what() + ")");
    }
    // Set only after the rename: an exception above leaves it false, and the temporary file is
    // removed.
    temp.keep = true;
}

}  // namespace

void Workbook::save(const std::filesystem::path& path) {
    // The target's name appears only once the content is complete: the archive is written under a
    // temporary name and renamed at the end. write_archive has closed or discarded the archive
    // before `temp` goes out of scope, so the archive no longer uses the file when it is removed.
    const std::string target_text = core::to_utf8(path);
    std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent path, which would fail the folder check.
    if (folder.empty()) folder = ".";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        throw Error("cannot save the workbook: the folder does not exist: " +
                    core::to_utf8(folder));
    }
    const SavePlan plan = plan_save(*impl_);
    TempFile temp{temp_path_for(path)};
    write_archive(*impl_->package, plan, temp.path, target_text);
    commit(temp, path, target_text);
}

}  // namespace xlsx
