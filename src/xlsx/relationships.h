#pragma once
// The relationship model: a part's relationships as read from its relationships part, and the ids
// the relationships a save adds take.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "xlsx/package.h"

namespace xlsx::detail {

struct Relationship {
    std::string id;
    std::string type;    // full type URI
    std::string target;  // as written
    bool external = false;
};
// A part's relationships part as read: its relationships, and the prefix its root element is
// written with ("" or "pr:"), which the relationships we add must use too.
struct RelationshipsPart {
    std::vector<Relationship> items;
    std::string root_prefix;
    // Kept by new_relationship_id, so that a new id costs the same however many there are: the
    // ids in use, and the number the next "rIdN" tries first (0 until the first new id).
    std::unordered_set<std::string> ids;
    std::uint64_t next_number = 0;
};
// The relationships of a part (none when it has no relationships part).
RelationshipsPart read_relationships(const Package& package, std::string_view part);
// Relationship types are matched by their last segment, so strict documents work too.
bool has_type(const Relationship& relationship, std::string_view last_segment);
const Relationship* find_relationship(const std::vector<Relationship>& relationships,
                                      std::string_view id);
// The id for a relationship about to be added to `rels`, taken at once: the first "rIdN" past
// the highest N in use that no relationship has, found without looking at every relationship
// again.
std::string new_relationship_id(RelationshipsPart& rels);

// The number of a relationship id of the form "rIdN", 0 for any other id.
std::uint64_t relationship_number(std::string_view id);
// Keeps the ids up to "rId`highest`" from being given to new relationships: a reference to one
// that no relationship has must stay dangling.
void reserve_relationship_ids(RelationshipsPart& rels, std::uint64_t highest);

}  // namespace xlsx::detail
