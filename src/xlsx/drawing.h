#pragma once
// SpreadsheetML drawings: one-cell picture anchors, new drawing parts, and appending pictures to
// a drawing that already holds shapes, charts or pictures.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/model.h"

namespace xlsx::detail {

struct NewPicture {
    const PictureEdit* picture = nullptr;
    std::string rel_id;  // of the image relationship in the drawing's relationships
};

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
