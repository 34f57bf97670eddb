#include "xlsx/cell_images.h"

#include <cstdio>
#include <pugixml.hpp>
#include <set>

#include "xlsx/drawing.h"
#include "xlsx/format.h"
#include "xlsx/types.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

namespace {

constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (const unsigned char c : bytes) hash = (hash ^ c) * FNV_PRIME;
    return hash;
}

// "ID_" and 32 hexadecimal digits, as WPS names its cell pictures.
std::string picture_name(const NewCellImage& image, std::uint64_t attempt) {
    std::string seed(reinterpret_cast<const char*>(&image.digest), sizeof image.digest);
    seed += image.alt_text;
    seed += std::to_string(attempt);
    const std::uint64_t high = fnv1a(0xcbf29ce484222325ull, seed);
    const std::uint64_t low = fnv1a(0x84222325cbf29ce4ull, seed);
    char text[40];
    std::snprintf(text, sizeof text, "ID_%016llX%016llX", static_cast<unsigned long long>(high),
                  static_cast<unsigned long long>(low));
    return text;
}

// The names of the pictures a stored part holds.
std::set<std::string> stored_names(const pugi::xml_node& root) {
    std::set<std::string> names;
    visit_objects(root, [&](const pugi::xml_node& object) {
        names.insert(object.attribute("name").value());
    });
    return names;
}

}  // namespace

CellImagesAppend append_cell_images(const std::string& stored,
                                    const std::vector<NewCellImage>& images) {
    DrawingPrefixes prefixes;
    std::string etc = "etc:";
    std::uint32_t id = 1;
    std::set<std::string> taken;
    if (!stored.empty()) {
        pugi::xml_document document;
        const auto result = document.load_buffer(stored.data(), stored.size());
        if (!result || !document.document_element()) {
            throw Error(std::string("the workbook is damaged: malformed XML in its cell pictures (") +
                        result.description() + ")");
        }
        const pugi::xml_node root = document.document_element();
        prefixes = drawing_prefixes(root, false);
        const std::string_view name = root.name();
        const auto colon = name.find(':');
        etc = colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
        id = highest_object_id(root) + 1;
        taken = stored_names(root);
    }

    CellImagesAppend result;
    std::string elements;
    for (const NewCellImage& image : images) {
        std::string name;
        for (std::uint64_t attempt = 0; name.empty() || !taken.insert(name).second; ++attempt)
            name = picture_name(image, attempt);
        PictureMarkup pic;
        pic.id = id++;
        pic.name = name;
        pic.descr = sanitize_text(image.alt_text);
        pic.rel_id = image.rel_id;
        pic.width_px = image.width_px;
        pic.height_px = image.height_px;
        elements += "<" + etc + "cellImage" + prefixes.declarations + ">" +
                    picture_markup(pic, prefixes) + "</" + etc + "cellImage>";
        result.names.push_back(std::move(name));
    }
    if (!stored.empty()) {
        result.part = insert_before_root_end(stored, elements);
    } else {
        result.part = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                      "<etc:cellImages xmlns:xdr=\"" +
                      std::string(DRAWING_NS) + "\" xmlns:r=\"" + std::string(RELATIONSHIPS_NS) +
                      "\" xmlns:a=\"" + std::string(DRAWINGML_NS) + "\" xmlns:etc=\"" +
                      std::string(CELL_IMAGES_NS) + "\">" + elements + "</etc:cellImages>";
    }
    return result;
}

std::string dispimg_formula(const std::string& name) {
    return "_xlfn.DISPIMG(\"" + name + "\",1)";
}

std::string dispimg_value(const std::string& name) { return "=DISPIMG(\"" + name + "\",1)"; }

}  // namespace xlsx::detail
