#include "xlsx/cell_images.h"

#include <cstdio>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <set>

#include "xlsx/drawing.h"
#include "xlsx/format.h"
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
    std::optional<std::string> part = workbook_related_part(book, plan, CELL_IMAGES_REL_TYPE);
    const bool stored = part.has_value();
    if (!stored) {
        part = plan.take("xl/cellimages.xml") ? "xl/cellimages.xml"
                                              : plan.unique_name("xl/cellimages", "xml");
        add_workbook_relationship(book, plan, CELL_IMAGES_REL_TYPE, *part);
    }

    // One relationship per media part, one cell picture per picture and text.
    RelationshipsPart rels = stored ? read_relationships(package, *part) : RelationshipsPart{};
    std::string rel_elements;
    std::map<std::string, std::string> rel_of_media;
    std::map<std::pair<std::string, std::string>, std::size_t> image_of;
    std::vector<NewCellImage> images;
    std::vector<std::size_t> image_of_picture;
    for (const InCellPicture& entry : pictures) {
        const PictureEdit& picture = *entry.picture;
        auto media = rel_of_media.find(entry.media);
        if (media == rel_of_media.end()) {
            std::string id = append_relationship(
                rels, rel_elements, relationship_type(false, "image"), *part, entry.media);
            media = rel_of_media.emplace(entry.media, std::move(id)).first;
        }
        const auto [image, fresh] =
            image_of.emplace(std::pair{media->second, picture.alt_text}, images.size());
        if (fresh) {
            images.push_back({media->second, picture.alt_text, picture.width_px, picture.height_px,
                              entry.media});
        }
        image_of_picture.push_back(image->second);
    }

    CellImagesAppend appended =
        append_cell_images(stored ? current_content(package, plan, *part) : std::string(), images);
    put_part(package, plan, *part, std::move(appended.part), CELL_IMAGES_CONTENT_TYPE);
    add_relationships(package, plan, *part, rel_elements);

    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const PictureEdit& picture = *pictures[i].picture;
        const std::string& name = appended.names[image_of_picture[i]];
        plan.cell_values[pictures[i].sheet][cell_key(picture.row, picture.column)] =
            CellValue{"str", {}, dispimg_formula(name), dispimg_value(name)};
    }
}

}  // namespace xlsx::detail
