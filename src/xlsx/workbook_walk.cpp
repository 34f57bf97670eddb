// The virtual walk over a loaded sheet and the edit log the save applies.
#include "xlsx/workbook.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/file_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "xlsx/book_state.h"
#include "xlsx/drawing.h"
#include "xlsx/format.h"
#include "xlsx/xml.h"

namespace xlsx {

using namespace detail;

namespace {

// UTF-16 units that a byte of UTF-8 text adds: characters beyond the basic plane take two, and a
// continuation byte belongs to the character already counted.
std::size_t units_of_byte(unsigned char c) { return (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1; }

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        units += units_of_byte(c);
    }
    return units;
}

// The length in bytes of the longest prefix of `text` that ends on a character boundary and
// takes at most `max_units` UTF-16 units.
std::size_t prefix_within_units(std::string_view text, std::size_t max_units) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        units += units_of_byte(static_cast<unsigned char>(text[at]));
        if (units > max_units) {
            return at;
        }
    }
    return text.size();
}

bool fits_in_cell(std::string_view clean) { return utf16_units(clean) <= MAX_CELL_TEXT; }

void check_position(std::uint32_t row, std::uint32_t column) {
    if (row < 1 || row > MAX_ROW) {
        throw Error("row number out of range (1 to 1048576): " + std::to_string(row));
    }
    if (column < 1 || column > MAX_COLUMN) {
        throw Error("column number out of range (1 to 16384): " + std::to_string(column));
    }
}

void check_sqref(std::string_view sqref) {
    if (sqref.empty()) {
        throw Error("empty selected range");
    }
    std::size_t at = 0;
    while (at < sqref.size()) {
        auto space = sqref.find(' ', at);
        if (space == std::string_view::npos) {
            space = sqref.size();
        }
        const auto range = sqref.substr(at, space - at);
        const auto colon = range.find(':');
        parse_reference(range.substr(0, colon));
        if (colon != std::string_view::npos) {
            parse_reference(range.substr(colon + 1));
        }
        at = space + 1;
    }
}

}  // namespace

// --- Worksheet --------------------------------------------------------------------------------

Worksheet::Worksheet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Worksheet::~Worksheet() = default;

const std::string& Worksheet::title() const { return impl_->title; }
bool Worksheet::is_chartsheet() const { return impl_->chartsheet; }
bool Worksheet::is_hidden() const { return impl_->hidden; }
std::uint32_t Worksheet::max_row() const { return impl_->max_row; }
std::uint32_t Worksheet::max_column() const { return impl_->max_column; }

const std::vector<LargeLinkRange>& Worksheet::large_link_ranges() const {
    return impl_->large_link_ranges;
}

bool Worksheet::in_array_formula(std::uint32_t row, std::uint32_t column) const {
    for (const ArrayRange& range : impl_->scan.array_ranges) {
        if (row >= range.first_row && row <= range.last_row && column >= range.first_column &&
            column <= range.last_column) {
            return true;
        }
    }
    return false;
}

namespace {

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

// Sweeps the hyperlink ranges row by row, holding only the ranges that cover the current row, so
// memory stays flat however many positions the ranges cover.
class LinkSweep {
  public:
    explicit LinkSweep(const std::vector<LinkRange>& ranges) : ranges_(ranges) {
        by_start_.resize(ranges.size());
        for (std::uint32_t i = 0; i < by_start_.size(); ++i) {
            by_start_[i] = i;
        }
        std::stable_sort(by_start_.begin(), by_start_.end(), [&](std::uint32_t a, std::uint32_t b) {
            return ranges_[a].first_row < ranges_[b].first_row;
        });
    }

    // The first row from `row` on that some range covers, NONE when there is none.
    std::uint32_t next_row(std::uint32_t row) const {
        if (!active_.empty() && max_last_ >= row) {
            return row;
        }
        return next_start_ < by_start_.size()
                   ? std::max(row, ranges_[by_start_[next_start_]].first_row)
                   : NONE;
    }

    // A row on which the set of ranges stays as it was costs nothing.
    void enter_row(std::uint32_t row) {
        bool changed = false;
        if (row > min_last_) {
            std::erase_if(active_, [&](std::uint32_t i) { return ranges_[i].last_row < row; });
            changed = true;
        }
        while (next_start_ < by_start_.size() && ranges_[by_start_[next_start_]].first_row <= row) {
            const std::uint32_t i = by_start_[next_start_++];
            if (ranges_[i].last_row >= row) {
                active_.push_back(i);
                changed = true;
            }
        }
        if (!changed) {
            return;
        }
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
        std::sort(active_.begin(), active_.end());  // document order
        spans_.clear();
        std::map<std::uint32_t, std::uint32_t> covered;  // first column -> last column, merged
        for (const std::uint32_t i : active_) {
            const LinkRange& range = ranges_[i];
            std::uint32_t from = range.first_column;
            const std::uint32_t to = range.last_column;
            std::uint32_t merged_first = from, merged_last = to;
            auto it = covered.upper_bound(from);
            if (it != covered.begin() && std::prev(it)->second >= from) {
                --it;
            }
            while (from <= to) {
                if (it == covered.end() || it->first > to) {
                    spans_.push_back({from, to, range.link});
                    break;
                }
                if (it->first > from) {
                    spans_.push_back({from, it->first - 1, range.link});
                }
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

void Worksheet::walk(const std::function<void(const Cell&)>& visit) {
    SheetState& s = *impl_;
    // A sheet sharing another's part shows nothing of its own: its cells were visited there.
    if (s.chartsheet || s.same_part_as) {
        return;
    }
    const std::vector<StoredCell>& stored = s.scan.cells;
    // Edited positions count as held; the set is fixed when the walk begins.
    std::vector<std::uint64_t> edited;
    edited.reserve(s.edits.cells.size());
    for (const auto& [key, text] : s.edits.cells) {
        edited.push_back(key);
    }
    LinkSweep links(s.link_ranges);
    std::uint64_t link_only = 0;
    bool cut = false;

    std::size_t next_stored = 0;
    std::size_t next_edited = 0;
    Cell cell;
    for (std::uint32_t row = 1;; ++row) {
        // Once the limit is reached, only stored cells and edits lead to further rows.
        std::uint32_t next = cut ? NONE : links.next_row(row);
        if (next_stored < stored.size()) {
            next = std::min(next, stored[next_stored].row);
        }
        if (next_edited < edited.size()) {
            next = std::min(next, key_row(edited[next_edited]));
        }
        if (next == NONE) {
            break;
        }
        row = next;
        links.enter_row(row);
        for (std::uint32_t column = 1;; ++column) {
            const bool stored_here = next_stored < stored.size() && stored[next_stored].row == row;
            const bool edited_here =
                next_edited < edited.size() && key_row(edited[next_edited]) == row;
            std::uint32_t c = cut ? NONE : links.next_column(column);
            if (stored_here) {
                c = std::min<std::uint32_t>(c, stored[next_stored].column);
            }
            if (edited_here) {
                c = std::min(c, key_column(edited[next_edited]));
            }
            if (c == NONE) {
                break;
            }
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
                if (record.shared) {
                    cell.value = s.book->shared[record.at];
                } else {
                    cell.value = stored_text(s.scan.texts, record.at);
                }
                held = true;
            }
            if (edited_here && key_column(edited[next_edited]) == column) {
                ++next_edited;
                held = true;
            }
            if (const std::uint32_t link = links.link_at(column); link != NONE) {
                cell.hyperlink = s.links[link];
                if (!held && ++link_only >= MAX_LINKED_POSITIONS && !cut) {
                    cut = true;
                    // A range too large on its own is reported to the run's log by the caller.
                    if (s.large_link_ranges.empty()) {
                        core::log_warning("工作表 [" + s.title + "] 的超链接范围过大，只读取前 " +
                                          std::to_string(MAX_LINKED_POSITIONS) +
                                          " 个只有超链接的单元格");
                    }
                }
            }
            if (!s.edits.cells.empty()) {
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

void Worksheet::set_cell_text(std::uint32_t row, std::uint32_t column, std::string_view text) {
    impl_->require_cells();
    check_position(row, column);
    std::string clean = sanitize_text(text);
    if (!fits_in_cell(clean)) {
        throw Error("a cell holds at most 32767 characters; the text for " +
                    make_reference(row, column) + " is longer");
    }
    const std::uint64_t key = cell_key(row, column);
    impl_->edits.cells[key] = std::move(clean);
    impl_->edits.cell_pictures.erase(key);
}

void Worksheet::set_row_height(std::uint32_t row, double points) {
    impl_->require_cells();
    check_position(row, 1);
    if (!std::isfinite(points) || points < 0) {
        throw Error("invalid row height: " + format_number(points));
    }
    impl_->edits.row_heights[row] = points;
}

std::optional<double> Worksheet::column_width(std::uint32_t column) const {
    check_position(1, column);
    if (const auto edit = impl_->edits.column_widths.find(column);
        edit != impl_->edits.column_widths.end()) {
        return edit->second;
    }
    // Ranges must not overlap; should a crafted sheet overlap them, the first one counts.
    for (const ColumnSpan& span : impl_->scan.columns) {
        if (span.min <= column && column <= span.max) {
            return span.width;
        }
    }
    return std::nullopt;
}

void Worksheet::set_column_width(std::uint32_t column, double width) {
    impl_->require_cells();
    check_position(1, column);
    if (!std::isfinite(width) || width < 0) {
        throw Error("invalid column width: " + format_number(width));
    }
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

namespace {

// Records a picture: anchored over its cell, or as the cell's value, which empties the cell.
void add_picture_edit(SheetState& sheet, PictureEdit picture, const PicturePlacement& placement) {
    picture.placement = placement.form;
    picture.alt_text = placement.alt_text;
    const std::uint64_t key = cell_key(picture.row, picture.column);
    if (placement.form != Placement::Floating) {
        sheet.edits.cells[key].clear();
        sheet.edits.cell_pictures[key] = sheet.edits.pictures.size();
    }
    sheet.edits.pictures.push_back(std::move(picture));
}

}  // namespace

void Worksheet::add_picture(std::uint32_t row, std::uint32_t column, std::string bytes,
                            core::PictureFormat format, std::int64_t width_px,
                            std::int64_t height_px, const PicturePlacement& placement) {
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
    add_picture_edit(*impl_, std::move(picture), placement);
}

void Worksheet::add_picture_file(std::uint32_t row, std::uint32_t column,
                                 const std::filesystem::path& path, core::PictureFormat format,
                                 std::int64_t width_px, std::int64_t height_px,
                                 const PicturePlacement& placement) {
    impl_->require_cells();
    check_position(row, column);
    check_picture_size(width_px, height_px);
    std::string head;
    try {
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
    add_picture_edit(*impl_, std::move(picture), placement);
}

void Worksheet::set_view(std::string_view top_left, std::string_view active_cell,
                         std::string_view sqref) {
    parse_reference(top_left);
    parse_reference(active_cell);
    check_sqref(sqref);
    // A chart sheet's view has no cells to show or select; a shared part's view is the first
    // sheet's.
    if (impl_->chartsheet || impl_->same_part_as) {
        return;
    }
    impl_->edits.view =
        ViewEdit{std::string(top_left), std::string(active_cell), std::string(sqref)};
}

// --- Workbook ---------------------------------------------------------------------------------

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

bool Workbook::is_strict() const { return impl_->strict; }

std::size_t Workbook::sheet_count() const { return impl_->sheets.size(); }

std::vector<std::string> Workbook::sheet_titles() const {
    std::vector<std::string> titles;
    for (const auto& sheet : impl_->sheets) {
        titles.push_back(sheet->title());
    }
    return titles;
}

Worksheet& Workbook::sheet(std::size_t index) {
    if (index >= impl_->sheets.size()) {
        throw Error("no sheet number " + std::to_string(index + 1));
    }
    return *impl_->sheets[index];
}

Worksheet* Workbook::sheet_by_title(std::string_view title) {
    for (auto& sheet : impl_->sheets) {
        if (sheet->title() == title) {
            return sheet.get();
        }
    }
    return nullptr;
}

void Workbook::set_active_sheet(std::size_t index) {
    if (index >= impl_->sheets.size()) {
        throw Error("no sheet number " + std::to_string(index + 1));
    }
    for (std::size_t i = 0; i < impl_->sheets.size(); ++i) {
        Worksheet::Impl& sheet = *impl_->sheets[i]->impl_;
        if (sheet.same_part_as) {
            continue;  // the part's own sheet decides its view
        }
        const bool selected = i == index || impl_->sheets[index]->impl_->same_part_as == &sheet;
        if (selected == sheet.scan.tab_selected) {
            sheet.edits.tab_selected.reset();
        } else {
            sheet.edits.tab_selected = selected;
        }
    }
    if (index != impl_->stored_active_tab || impl_->stored_first_sheet > index) {
        impl_->active_tab = index;
    } else {
        impl_->active_tab.reset();
    }
}

}  // namespace xlsx
