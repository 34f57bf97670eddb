#pragma once
// What a save writes besides the entries it copies, and the steps the writers of the layer's
// parts use to add to it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "xlsx/book_state.h"
#include "xlsx/edited_part_source.h"
#include "xlsx/model.h"
#include "xlsx/package.h"
#include "xlsx/relationships.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

// A drawing part the save adds pictures to: its relationships, and the one it has to each new
// media part.
struct PlannedDrawing {
    RelationshipsPart rels;                         // as stored, plus those added
    std::map<std::string, std::string> image_rels;  // media part -> r:id
};

struct SavePlan {
    std::map<std::string, std::string> replaced;                 // entry name -> new content
    std::map<std::string, std::string> added;                    // new entry name -> content
    std::map<std::string, const PictureEdit*> media;             // new media entry -> picture
    std::set<std::string> taken;                                 // lower-case names in use
    std::vector<std::pair<std::string, std::string>> overrides;  // part name, content type
    std::set<core::PictureFormat> formats;
    std::map<std::size_t, std::string> new_drawing_rel;  // sheet index -> r:id of its new drawing
    std::map<std::string, PlannedDrawing> drawings;      // by drawing part
    std::optional<RelationshipsPart> workbook_rels;      // as stored, plus those added
    // The values of the cells that hold a picture, by sheet index and cell key.
    std::map<std::size_t, std::map<std::uint64_t, CellValue>> cell_values;
    // Parts re-streamed through an editor, by entry name.
    std::map<std::string, std::unique_ptr<EditedPartSource>> edited;

    // By stem and extension, the number unique_name tries first: each name costs the same however
    // many came before it.
    std::map<std::pair<std::string, std::string>, std::size_t> next_numbers;

    bool take(const std::string& name) { return taken.insert(core::ascii_lower(name)).second; }
    std::string unique_name(const std::string& stem, const std::string& extension) {
        std::size_t& n = next_numbers.try_emplace({stem, extension}, 1).first->second;
        for (;; ++n) {
            std::string name = stem + std::to_string(n) + "." + extension;
            if (take(name)) {
                ++n;
                return name;
            }
        }
    }
};

// Adds relationships to a part's relationships part (new or existing) in the plan.
void add_relationships(const Package& package, SavePlan& plan, const std::string& part,
                       const std::string& elements_for_new);
// Records in `rels` a relationship of `type` from the part `from` to the part `to`, and appends
// its markup to `elements`; gives its id.
std::string append_relationship(RelationshipsPart& rels, std::string& elements,
                                std::string_view type, std::string_view from, std::string_view to);
// The workbook part's relationships, with those the plan has added.
RelationshipsPart& workbook_relationships(const BookState& book, SavePlan& plan);
// Relates the workbook part to the part `target`; gives the relationship's id.
std::string add_workbook_relationship(const BookState& book, SavePlan& plan, std::string_view type,
                                      const std::string& target);
// The existing part that a workbook relationship of exactly this type leads to.
std::optional<std::string> workbook_related_part(const BookState& book, SavePlan& plan,
                                                 std::string_view type);
// Sets a part's content; a part the package does not hold is added with its content type.
void put_part(const Package& package, SavePlan& plan, const std::string& part, std::string content,
              std::string_view content_type);

// A picture that is the value of its cell, as the save stores it: pictures with the same bytes
// share one media part.
struct InCellPicture {
    std::size_t sheet = 0;  // index in the book
    const PictureEdit* picture = nullptr;
    std::string media;  // its media part
};

// Each form's parts as stored, read as the writer reads them: throws Error for a malformed one.
void check_rich_values(const BookState& book);
void check_cell_images(const BookState& book);

// Each form's writer: records the parts, relationships and cell values of its pictures.
void plan_rich_values(const BookState& book, SavePlan& plan,
                      const std::vector<InCellPicture>& pictures);
void plan_cell_images(const BookState& book, SavePlan& plan,
                      const std::vector<InCellPicture>& pictures);

}  // namespace xlsx::detail
