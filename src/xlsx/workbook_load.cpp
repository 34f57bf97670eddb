// Loading a workbook: the package structure, the workbook part, the shared strings and one
// streamed scan of each worksheet.
#include "xlsx/workbook.h"

#include <algorithm>
#include <pugixml.hpp>
#include <unordered_map>

#include "xlsx/book_state.h"
#include "xlsx/format.h"
#include "xlsx/relationships.h"
#include "xlsx/sheet_stream.h"
#include "xlsx/xml.h"

namespace xlsx {

using namespace detail;

namespace {

// The r:id of a pugixml element, the prefix resolved through the declarations in scope.
std::string rel_id_of(const pugi::xml_node& node) {
    // Only a prefixed attribute whose local name is "id" is tried, so the prefix itself does not
    // matter: for r:id the declaration looked for is xmlns:r. An unprefixed id is passed over.
    for (const auto& attribute : node.attributes()) {
        const std::string_view name = attribute.name();
        const auto colon = name.find(':');
        if (colon == std::string_view::npos || name.substr(colon + 1) != "id") {
            continue;
        }
        const std::string declaration = "xmlns:" + std::string(name.substr(0, colon));
        // The search climbs from the element towards the root and stops at the nearest declaration
        // of the prefix, since an inner declaration hides an outer one. If it names another
        // namespace, the outer loop goes on with the next attribute.
        for (pugi::xml_node scope = node; scope; scope = scope.parent()) {
            const auto uri = scope.attribute(declaration.c_str());
            if (uri) {
                if (is_relationship_namespace(uri.value())) {
                    return attribute.value();
                }
                break;
            }
        }
    }
    return {};
}

// What the walk may spend on rebuilding rows' link spans, counted as ranges in the set at each
// change of the set; real sheets need a few per hyperlink.
constexpr std::uint64_t MAX_LINK_SWEEP_WORK = std::uint64_t{1} << 24;

}  // namespace

namespace detail {

// Needs rels, scan and the sheet's max_row and max_column to be filled in first: targets come from
// rels, clipping uses the scan's bounds, and the sheet's own bounds only grow here.
void SheetState::load_hyperlinks() {
    // The keys and pointers lead into rels, which must not change while the map is in use. Of two
    // relationships with the same id the first is kept.
    std::unordered_map<std::string_view, const Relationship*> by_id;
    for (const auto& rel : rels) {
        by_id.emplace(rel.id, &rel);
    }
    for (const auto& raw : scan.hyperlinks) {
        Hyperlink link;
        // An id that matches no relationship is no error: the link is kept with its target unset.
        if (!raw.rel_id.empty()) {
            if (const auto rel = by_id.find(raw.rel_id); rel != by_id.end()) {
                link.target = rel->second->target;
            }
        }
        link.location = raw.location;
        const std::string_view ref = raw.ref;
        const auto colon = ref.find(':');
        std::pair<std::uint32_t, std::uint32_t> first, last;
        try {
            // Without a colon, substr(0, npos) is the whole text, and the single cell then serves
            // as both corners.
            first = parse_reference(ref.substr(0, colon));
            last = colon == std::string_view::npos ? first : parse_reference(ref.substr(colon + 1));
        } catch (const Error&) {
            throw Error("the workbook is damaged: bad cell reference \"" + raw.ref +
                        "\" in a hyperlink of " + part);
        }
        // Clipped to the stored cells' rectangle: a range over a whole empty sheet holds nothing.
        LinkRange range;
        // The corners may be written in any order: "C5:A2" becomes rows 2 to 5 and columns 1 to 3.
        range.first_row = std::min(first.first, last.first);
        range.first_column = std::min(first.second, last.second);
        // The inner max keeps at least the first row of a range that starts below the stored
        // cells. With stored cells down to row 10, "A50:A90" ends at min(90, max(50, 10)) = 50, so
        // one row is left rather than an inverted range. The columns follow the same rule.
        range.last_row =
            std::min(std::max(first.first, last.first), std::max(range.first_row, scan.max_row));
        range.last_column = std::min(std::max(first.second, last.second),
                                     std::max(range.first_column, scan.max_column));
        // Taken before the push, so the index is that of the link appended on the next line.
        range.link = static_cast<std::uint32_t>(links.size());
        links.push_back(std::move(link));
        link_ranges.push_back(range);
        // The bounds grow for links outside the stored cells, but the clipping above reads
        // scan.max_row, so one link never widens the clip of another.
        max_row = std::max(max_row, range.last_row);
        max_column = std::max(max_column, range.last_column);
        if (range.positions() > MAX_LINKED_POSITIONS) {
            large_link_ranges.push_back({raw.ref, range.positions()});
        }
    }
    check_link_overlap();
}

// The walk rebuilds a row's link spans from the ranges covering it whenever that set changes.
// Real sheets hold single cells or a few ranges at a time; thousands of long ranges that start
// and end row after row would make those rebuilds a near-endless sum, so such a sheet is refused.
void SheetState::check_link_overlap() const {
    // A sweep over the rows at which the set of covering ranges changes. For rows 1 to 3 and row 2
    // alone the events fall on rows 1, 2, 3 and 4, the active counts are 1, 2, 1 and 0, and the
    // work is 4.
    std::vector<std::pair<std::uint32_t, int>> events;  // row, ranges entering (+1) or leaving
    events.reserve(link_ranges.size() * 2);
    for (const LinkRange& range : link_ranges) {
        events.emplace_back(range.first_row, 1);
        // A range that reaches the last possible row never leaves the set, so it gets no closing
        // event.
        if (range.last_row < MAX_ROW) {
            events.emplace_back(range.last_row + 1, -1);
        }
    }
    std::sort(events.begin(), events.end());
    std::uint64_t active = 0, work = 0;
    for (std::size_t at = 0; at < events.size();) {
        const std::uint32_t row = events[at].first;
        // Every event of a row is applied before the row is counted once. The count cannot fall
        // below zero, as a range leaves at least one row after it entered.
        for (; at < events.size() && events[at].first == row; ++at) {
            active =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(active) + events[at].second);
        }
        work += active;
        // Ranges that each start one row lower and all run on past the last start cost 1 + 2 + 3
        // and so on: 5,792 of them still pass with 16,776,528, and one more exceeds the limit of
        // 16,777,216.
        if (work > MAX_LINK_SWEEP_WORK) {
            throw Error("the workbook cannot be read: the sheet \"" + title + "\" holds " +
                        std::to_string(link_ranges.size()) +
                        " hyperlinks whose ranges overlap row after row, more than any real "
                        "workbook holds");
        }
    }
}

}  // namespace detail

// The order matters: the workbook part leads to the shared strings and the sheets, and each sheet
// scan is given the number of shared strings. An exception at any step frees all that was built,
// since the book is owned by a local pointer until the end.
Workbook Workbook::load(const std::filesystem::path& path) {
    auto book = std::make_unique<Impl>();
    book->package = std::make_unique<Package>(path);
    const Package& package = *book->package;
    const std::string label = package.label();

    // The package relationships name the workbook part.
    for (const auto& rel : read_relationships(package, "").items) {
        if (has_type(rel, "officeDocument") && !rel.external) {
            book->workbook_part = resolve_target("", rel.target);
            // The other way of resolving the target is used only when the first names no entry and
            // the second does.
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
    // The name is taken from the package entry because the save matches its planned parts against
    // entry names exactly.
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

    // Keyed by package entry, not by name. The pointers stay valid when a sheet is moved into its
    // Worksheet, because only the owning pointer moves.
    std::unordered_map<std::size_t, const SheetState*> first_of_part;
    for (const auto& node : child_by_local(root, "sheets").children()) {
        if (node.type() != pugi::node_element || local_name(node.name()) != "sheet") {
            continue;
        }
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
        // Any relationship type other than a worksheet is treated as a sheet without cells.
        sheet->chartsheet = !has_type(*rel, "worksheet");
        // Several <sheet> entries may name one part: it is read once, for the first of them.
        if (const auto first = first_of_part.find(*index); first != first_of_part.end()) {
            sheet->same_part_as = first->second;
            // states and sheets grow together, so one index means the same sheet in both. The raw
            // pointer must be taken before the next line gives up ownership.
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
        if (sheet->chartsheet) {
            // Emptied before the bounds are copied and the links loaded, so that a chart sheet
            // ends up with no used rectangle.
            sheet->scan.max_row = sheet->scan.max_column = 0;
            sheet->scan.hyperlinks.clear();
        }
        sheet->max_row = sheet->scan.max_row;
        sheet->max_column = sheet->scan.max_column;
        sheet->load_hyperlinks();
        // If the id leads to no relationship or no entry, drawing_index stays unset, and the save
        // then plans a new drawing for floating pictures.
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

}  // namespace xlsx
