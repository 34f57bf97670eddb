/*
 * Reads the relationships of a package part into a list, looks them up by id or type, and hands
 * out ids not yet in use. The id functions share state in RelationshipsPart: while next_number is
 * 0 the list has not been counted; after that new_relationship_id() relies on ids and next_number,
 * which reserve_relationship_ids() keeps in step.
 */
#include "xlsx/relationships.h"

#include <algorithm>
#include <cstdint>
#include <pugixml.hpp>
#include <utility>

#include "xlsx/xml.h"

namespace xlsx::detail {

RelationshipsPart read_relationships(const Package& package, std::string_view part) {
    RelationshipsPart result;
    const auto index = package.find(rels_part_of(part));
    // A part need not have relationships, so a missing entry gives an empty list, not an error.
    if (!index) {
        return result;
    }
    pugi::xml_document document;
    load_dom(package, *index, document);
    result.root_prefix = name_prefix(document.document_element().name());
    std::vector<Relationship>& relationships = result.items;
    for (const auto& node : document.document_element().children()) {
        if (local_name(node.name()) != "Relationship") {
            continue;
        }
        Relationship relationship;
        relationship.id = node.attribute("Id").value();
        relationship.type = node.attribute("Type").value();
        relationship.target = node.attribute("Target").value();
        relationship.external =
            std::string_view(node.attribute("TargetMode").value()) == "External";
        relationships.push_back(std::move(relationship));
    }
    return result;
}

// Only the text after the last slash counts, so the strict and transitional forms of the format,
// whose type URIs differ before it, both match.
bool has_type(const Relationship& relationship, std::string_view last_segment) {
    const auto slash = relationship.type.rfind('/');
    const std::string_view segment = slash == std::string::npos
                                         ? std::string_view(relationship.type)
                                         : std::string_view(relationship.type).substr(slash + 1);
    return segment == last_segment;
}

// The pointer leads into the vector, so adding an item, as reserve_relationship_ids() may do, can
// invalidate it.
const Relationship* find_relationship(const std::vector<Relationship>& relationships,
                                      std::string_view id) {
    for (const auto& relationship : relationships) {
        if (relationship.id == id) {
            return &relationship;
        }
    }
    return nullptr;
}

std::string new_relationship_id(RelationshipsPart& rels) {
    if (rels.next_number == 0) {
        // Past every number in use, however long: a reference the scans reserved by its number
        // must stay dangling.
        std::uint64_t highest = 0;
        // With the ids "rId1", "rId7" and "custom" the numbers are 1, 7 and 0, so new ids start at
        // rId8.
        for (const auto& relationship : rels.items) {
            highest = std::max(highest, relationship_number(relationship.id));
            rels.ids.insert(relationship.id);
        }
        // Where no number is left past it, new ids take the free ones from the start.
        rels.next_number = highest < UINT64_MAX ? highest + 1 : 1;
    }
    for (;; ++rels.next_number) {
        std::string id = "rId" + std::to_string(rels.next_number);
        // The insert both tests the id and claims it; adding the relationship to items is left to
        // the caller.
        if (rels.ids.insert(id).second) {
            ++rels.next_number;
            return id;
        }
    }
}

std::uint64_t relationship_number(std::string_view id) {
    if (id.size() <= 3 || id.substr(0, 3) != "rId") {
        return 0;
    }
    return parse_number(id.substr(3)).value_or(0);
}

void reserve_relationship_ids(RelationshipsPart& rels, std::uint64_t highest) {
    if (highest == 0) {
        return;
    }
    const std::string id = "rId" + std::to_string(highest);
    // The placeholder has an id but no target. Before counting has begun it is enough by itself,
    // as new_relationship_id() will scan it: a highest of 12 puts the next id at rId13 or later.
    if (!find_relationship(rels.items, id)) {
        Relationship reserved;
        reserved.id = id;
        rels.items.push_back(std::move(reserved));
    }
    // Ids already handed out keep their own count: the reservation must hold for them too.
    if (rels.next_number != 0) {
        rels.ids.insert(id);
        rels.next_number = std::max(rels.next_number, highest < UINT64_MAX ? highest + 1 : 1);
    }
}

}  // namespace xlsx::detail
