#include "xlsx/cell_images.h"

#include <cstdio>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <set>

#include "xlsx/drawing.h"
#include "xlsx/format.h"
#include "xlsx/in_cell_index.h"
#include "xlsx/save_plan.h"
#include "xlsx/types.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

namespace {

constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (const unsigned char c : bytes) {
        hash = (hash ^ c) * FNV_PRIME;
    }
    return hash;
}

// "ID_" and 32 hexadecimal digits, as WPS names its cell pictures.
std::string picture_name(const NewCellImage& image, std::uint64_t attempt) {
    std::string seed = image.media + '\n' + image.alt_text;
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
        parse_dom(stored, "its cell pictures", pugi::parse_default, document);
        const pugi::xml_node root = document.document_element();
        prefixes = drawing_prefixes(root, false);
        etc = name_prefix(root.name());
        id = highest_object_id(root) + 1;
        taken = stored_names(root);
    }

    CellImagesAppend result;
    std::string elements;
    for (const NewCellImage& image : images) {
        std::string name;
        for (std::uint64_t attempt = 0; name.empty() || !taken.insert(name).second; ++attempt) {
            name = picture_name(image, attempt);
        }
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
        result.part =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<etc:cellImages xmlns:xdr=\"" +
            std::string(DRAWING_NS) + "\" xmlns:r=\"" + std::string(RELATIONSHIPS_NS) +
            "\" xmlns:a=\"" + std::string(DRAWINGML_NS) + "\" xmlns:etc=\"" +
            std::string(CELL_IMAGES_NS) + "\">" + elements + "</etc:cellImages>";
    }
    return result;
}

std::string dispimg_formula(const std::string& name) { return "_xlfn.DISPIMG(\"" + name + "\",1)"; }

std::string dispimg_value(const std::string& name) { return "=DISPIMG(\"" + name + "\",1)"; }

}  // namespace xlsx::detail

namespace xlsx::detail {

void check_cell_images(const BookState& book) {
    SavePlan plan;
    if (const auto part = workbook_related_part(book, plan, CELL_IMAGES_REL_TYPE)) {
        append_cell_images(current_content(*book.package, plan, *part), {});
    }
}

void plan_cell_images(const BookState& book, SavePlan& plan,
                      const std::vector<InCellPicture>& pictures) {
    if (pictures.empty()) {
        return;
    }
    const Package& package = *book.package;
    const InCellPart part = find_or_create_part(book, plan, CELL_IMAGES_REL_TYPE, "xl/cellimages");
    const InCellIndex index = index_in_cell_pictures(
        part.stored ? read_relationships(package, part.name) : RelationshipsPart{}, part.name,
        pictures);
    std::vector<NewCellImage> images;
    for (const InCellEntry& entry : index.entries) {
        const PictureEdit& picture = *entry.picture;
        images.push_back({index.rel_ids[entry.rel], picture.alt_text, picture.width_px,
                          picture.height_px, *entry.media});
    }
    CellImagesAppend appended = append_cell_images(
        part.stored ? current_content(package, plan, part.name) : std::string(), images);
    put_part(package, plan, part.name, std::move(appended.part), CELL_IMAGES_CONTENT_TYPE);
    finish_in_cell(package, plan, part.name, index, pictures, [&](std::size_t entry) {
        const std::string& name = appended.names[entry];
        return CellValue{"str", {}, dispimg_formula(name), dispimg_value(name)};
    });
}

}  // namespace xlsx::detail
