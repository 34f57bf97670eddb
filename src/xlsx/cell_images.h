#pragma once
// WPS's cell pictures: a cell's formula DISPIMG("ID_…",1) names a picture of the workbook's
// cell-image part by its name. The pictures a save adds are appended to whatever the part holds.
#include <cstdint>
#include <string>
#include <vector>

namespace xlsx::detail {

struct NewCellImage {
    std::string rel_id;  // the image relationship in the part's relationships
    std::string alt_text;
    std::int64_t width_px = 0;  // the picture's own pixel size
    std::int64_t height_px = 0;
    std::string media;  // the picture's media part: the name is made from it and the text
};

struct CellImagesAppend {
    std::string part;                // the part's new content
    std::vector<std::string> names;  // the name of each new picture, for DISPIMG
};

// `stored` is the part as stored, empty when the workbook has none. Names are new in the part,
// and the same for the same pictures, so that a result does not depend on the run. Throws Error
// for a stored part that is malformed.
CellImagesAppend append_cell_images(const std::string& stored,
                                    const std::vector<NewCellImage>& images);

// The cell's formula and its cached value for the picture `name`.
std::string dispimg_formula(const std::string& name);
std::string dispimg_value(const std::string& name);

}  // namespace xlsx::detail
