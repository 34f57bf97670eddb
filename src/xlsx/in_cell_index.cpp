/*
 * Groups the pictures of an in-cell form so that repeated ones share a relationship and an entry,
 * and ties each picture's cell to its entry. The part is found or named first;
 * index_in_cell_pictures then numbers media and entries in order of first appearance, and
 * finish_in_cell hands on the collected relationships and fills the plan's cell values. The index
 * points into the picture list, so that list must outlive it unchanged.
 */
#include "xlsx/in_cell_index.h"

#include <map>
#include <utility>

#include "xlsx/drawing.h"
#include "xlsx/format.h"
#include "xlsx/relationships.h"

namespace xlsx::detail {

InCellPart find_or_create_part(const BookState& book, SavePlan& plan, std::string_view rel_type,
                               const std::string& stem) {
    if (auto stored = workbook_related_part(book, plan, rel_type)) {
        return {std::move(*stored), true};
    }
    // A relationship whose part the package lacks is reused, with the name it gives the part:
    // a second relationship of the same type would leave the workbook with two.
    for (const Relationship& rel : workbook_relationships(book, plan).items) {
        if (rel.type != rel_type || rel.external) {
            continue;
        }
        std::string name = resolve_target(book.workbook_part, rel.target);
        // An empty name or one ending in a slash names no part; if the name cannot be taken
        // either, the search goes on with the next relationship.
        if (!name.empty() && name.back() != '/' && plan.take(name)) {
            return {std::move(name), false};
        }
    }
    const std::string wanted = stem + ".xml";
    InCellPart part{plan.take(wanted) ? wanted : plan.unique_name(stem, "xml"), false};
    add_workbook_relationship(book, plan, rel_type, part.name);
    return part;
}

InCellIndex index_in_cell_pictures(RelationshipsPart rels, const std::string& part,
                                   const std::vector<InCellPicture>& pictures) {
    InCellIndex index;
    index.rels = std::move(rels);
    std::map<std::string_view, std::size_t> rel_of_media;
    std::map<std::pair<std::size_t, std::string_view>, std::size_t> entry_of;
    for (const InCellPicture& picture : pictures) {
        // The current count becomes the index of a new medium, and emplace leaves a known one
        // alone: media A, B, A get 0, 1, 0 and two relationships.
        const auto [media, added] = rel_of_media.emplace(picture.media, index.rel_ids.size());
        if (added) {
            index.rel_ids.push_back(append_relationship(index.rels, index.rel_elements,
                                                        relationship_type(false, "image"), part,
                                                        picture.media));
        }
        // The text is part of the key: (A, "x"), (A, "y"), (A, "x") give entries 0, 1, 0, all on
        // the relationship of A.
        const auto [entry, fresh] =
            entry_of.emplace(std::pair{media->second, std::string_view(picture.picture->alt_text)},
                             index.entries.size());
        if (fresh) {
            index.entries.push_back({media->second, picture.picture, &picture.media});
        }
        index.entry_of_picture.push_back(entry->second);
    }
    return index;
}

void finish_in_cell(const Package& package, SavePlan& plan, const std::string& part,
                    const InCellIndex& index, const std::vector<InCellPicture>& pictures,
                    const std::function<CellValue(std::size_t entry)>& value_of) {
    add_relationships(package, plan, part, index.rel_elements);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const PictureEdit& picture = *pictures[i].picture;
        // `pictures` must be the list that was indexed, as both are read at i. Of two pictures in
        // one cell, the later one's value stays.
        plan.cell_values[pictures[i].sheet][cell_key(picture.row, picture.column)] =
            value_of(index.entry_of_picture[i]);
    }
}

}  // namespace xlsx::detail
