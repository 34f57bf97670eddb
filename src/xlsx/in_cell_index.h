#pragma once
// What both in-cell forms build before they write their own markup: the workbook's part found or
// created, one image relationship per media part, one entry per picture and alternative text, and
// each cell's value.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/relationships.h"
#include "xlsx/save_plan.h"

namespace xlsx::detail {

// A workbook-wide part of an in-cell form: the one the workbook relates, else a new one related
// now under the name `stem` + ".xml" (or a free variant of it).
struct InCellPart {
    std::string name;
    bool stored = false;
};
InCellPart find_or_create_part(const BookState& book, SavePlan& plan, std::string_view rel_type,
                               const std::string& stem);

struct InCellEntry {
    std::size_t rel = 0;                   // index into InCellIndex::rel_ids
    const PictureEdit* picture = nullptr;  // the first picture with this media and text
    const std::string* media = nullptr;    // its media part
};

struct InCellIndex {
    RelationshipsPart rels;                     // the part's relationships, with those added
    std::vector<std::string> rel_ids;           // the added image relationships, one per media part
    std::string rel_elements;                   // their markup
    std::vector<InCellEntry> entries;           // one per media part and alternative text
    std::vector<std::size_t> entry_of_picture;  // parallel to the pictures
};

// Indexes the pictures of one form for the part `part`, whose relationships are `rels`.
InCellIndex index_in_cell_pictures(RelationshipsPart rels, const std::string& part,
                                   const std::vector<InCellPicture>& pictures);

// Records the part's new relationships, and gives each picture's cell the value of its entry.
void finish_in_cell(const Package& package, SavePlan& plan, const std::string& part,
                    const InCellIndex& index, const std::vector<InCellPicture>& pictures,
                    const std::function<CellValue(std::size_t entry)>& value_of);

}  // namespace xlsx::detail
