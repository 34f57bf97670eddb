#pragma once
// The state of a loaded book and of its sheets, shared by the load, the walk and the edits, and
// the save.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xlsx/model.h"
#include "xlsx/package.h"
#include "xlsx/relationships.h"
#include "xlsx/shared_strings.h"
#include "xlsx/types.h"
#include "xlsx/workbook.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

struct SheetState;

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
    // Stored in-cell parts as read by the check before a run, by part and reading, for the save
    // after it (the package never changes): a huge part is then read once, not twice.
    mutable std::map<std::string, std::shared_ptr<const void>> part_scans;
};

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
    std::vector<Hyperlink> links;
    std::vector<LinkRange> link_ranges;  // document order: the first that covers a position wins
    std::vector<LargeLinkRange> large_link_ranges;
    std::uint32_t max_row = 0;
    std::uint32_t max_column = 0;
    std::optional<std::size_t> drawing_index;  // the sheet's existing drawing part
    std::string drawing_part;
    SheetEdits edits;

    void require_cells() const {
        if (chartsheet) {
            throw Error("the sheet \"" + title + "\" is a chart sheet and has no cells");
        }
        if (same_part_as) {
            throw Error("the sheet \"" + title + "\" is stored in the same part as the sheet \"" +
                        same_part_as->title + "\"; its cells are edited through that sheet");
        }
    }
    void load_hyperlinks();
    void check_link_overlap() const;
};

}  // namespace xlsx::detail

namespace xlsx {

struct Workbook::Impl : detail::BookState {};
struct Worksheet::Impl : detail::SheetState {};

}  // namespace xlsx
