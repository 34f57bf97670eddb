#pragma once
// WPS's cell pictures: a cell's formula DISPIMG("ID_…",1) names a picture of the workbook's
// cell-image part by its name. The pictures a save adds are appended to whatever the part holds,
// which is read as it streams whatever its size.
#include <string>

namespace xlsx::detail {

// The cell's formula and its cached value for the picture `name`.
std::string dispimg_formula(const std::string& name);
std::string dispimg_value(const std::string& name);

}  // namespace xlsx::detail
