#pragma once
// Pictures that cells hold as their values, found the way spreadsheet programs find them: every
// cell's vm followed through the metadata and rich-data parts to its media, every DISPIMG name
// through the cell-image part to its media, with every rule of the chain checked on the way.
#include <filesystem>
#include <string>
#include <vector>

namespace xlsx_fixtures {

struct ResolvedPicture {
    std::string sheet;  // title
    std::string cell;   // "B2"
    std::string form;   // "excel" or "wps"
    std::string media;  // the media part
    std::string bytes;  // its content
    std::string alt_text;
    std::string style;  // the cell's s attribute
};

struct CellPictureCheck {
    std::vector<ResolvedPicture> pictures;  // sheet by sheet, cells in document order
    // Every rule broken: an index out of range, a count attribute that does not count, a rich
    // value without exactly one value per key of its structure, a part without its relationship
    // or content type, a name used twice, a part or relationship nothing refers to.
    std::vector<std::string> problems;
};

CellPictureCheck resolve_cell_pictures(const std::filesystem::path& workbook);

// WPS's cell-image part holding `children`, with the namespaces WPS declares on its root.
std::string cell_images_part(const std::string& children);

}  // namespace xlsx_fixtures
