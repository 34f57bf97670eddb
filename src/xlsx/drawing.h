#pragma once
// SpreadsheetML drawings: one-cell picture anchors, new drawing parts, and appending pictures to
// a drawing that already holds shapes, charts or pictures.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xlsx/model.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace xlsx::detail {

struct NewPicture {
    const PictureEdit* picture = nullptr;
    std::string rel_id;  // of the image relationship in the drawing's relationships
};

// The prefixes a picture's markup is written with, and the declarations the element that holds it
// needs for namespaces the part's root does not bind (" xmlns:a=...").
struct DrawingPrefixes {
    std::string xdr = "xdr:";
    std::string a = "a:";
    std::string r = "r:";
    std::string declarations;
};
// The prefixes an existing part's root binds for the drawing vocabularies.
DrawingPrefixes drawing_prefixes(const pugi::xml_node& root, bool strict);
// The same from the root's declarations: uri, and the prefix with its colon ("" for the default).
DrawingPrefixes drawing_prefixes(const std::vector<std::pair<std::string, std::string>>& declared,
                                 bool strict);
// Every object's properties (cNvPr) in the tree under `root`, in document order.
void visit_objects(const pugi::xml_node& root,
                   const std::function<void(const pugi::xml_node&)>& visit);
// The highest cNvPr id in the tree under `root` (0 when there is none).
std::uint32_t highest_object_id(const pugi::xml_node& root);

// One <xdr:pic>: a picture shown through the image relationship `rel_id`, at width_px x height_px.
struct PictureMarkup {
    std::uint32_t id = 0;  // unique in its part
    std::string name;
    std::string descr;  // the alternative text; none when empty
    std::string rel_id;
    std::int64_t width_px = 0;
    std::int64_t height_px = 0;
};
std::string picture_markup(const PictureMarkup& picture, const DrawingPrefixes& prefixes);

// Checks the bytes' signature against the format; throws Error on a mismatch.
// Throws Error for a format the workbook does not store as it is (see stores_as_is).
void check_signature(std::string_view head, core::PictureFormat format);
std::string_view extension_of(core::PictureFormat format);  // of the media part, without a dot
std::string_view content_type_of(core::PictureFormat format);

// A whole new drawing part holding the pictures.
std::string new_drawing(const std::vector<NewPicture>& pictures, bool strict);
// The existing drawing with the pictures appended; object ids continue after the highest one.
std::string append_to_drawing(const std::string& drawing, const std::vector<NewPicture>& pictures,
                              bool strict);

// Relationships part markup.
std::string relationship_markup(std::string_view prefix, std::string_view id, std::string_view type,
                                std::string_view target);
std::string new_relationships(std::string_view elements);

}  // namespace xlsx::detail
