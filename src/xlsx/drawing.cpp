/*
 * Writes the markup for pictures and puts it into a drawing, either a whole new part or the text
 * of an existing one. picture_markup makes the picture alone, and anchor wraps it with a cell
 * position and a size for use on a sheet. An existing drawing is parsed only to learn its prefixes
 * and its highest object id, and the new anchors are then inserted into its original text. A small
 * table of formats decides which pictures can be stored unconverted and supplies their extension
 * and content type.
 */
#include "xlsx/drawing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <map>
#include <pugixml.hpp>

#include "core/picture_format.h"
#include "xlsx/format.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

namespace {

// The namespace URIs of one vocabulary, strict or not. The pointers refer to string literals, so
// nothing here owns or frees them.
struct Namespaces {
    const char* xdr;
    const char* a;
    const char* r;
};

Namespaces namespaces(bool strict) {
    if (strict) {
        // The vocabulary's constants are literals, so their data is terminated.
        return {STRICT_DRAWING_NS.data(), STRICT_DRAWINGML_NS.data(),
                STRICT_RELATIONSHIPS_NS.data()};
    }
    return {DRAWING_NS.data(), DRAWINGML_NS.data(), RELATIONSHIPS_NS.data()};
}

std::string anchor(const NewPicture& entry, std::uint32_t id, const DrawingPrefixes& p) {
    const PictureEdit& picture = *entry.picture;
    const std::string& x = p.xdr;
    std::string m;
    m.reserve(900);
    m += "<" + x + "oneCellAnchor" + p.declarations + ">";
    // The markup counts columns and rows from 0 and the edit counts them from 1, so column 3, row
    // 5 is written as col 2, row 4. Zero offsets put the picture at the cell's top left corner.
    m += "<" + x + "from><" + x + "col>" + std::to_string(picture.column - 1) + "</" + x + "col><" +
         x + "colOff>0</" + x + "colOff><" + x + "row>" + std::to_string(picture.row - 1) + "</" +
         x + "row><" + x + "rowOff>0</" + x + "rowOff></" + x + "from>";
    // DrawingML sizes are in EMU, 9525 to a pixel at 96 pixels to the inch, so a width of 100
    // pixels is written as 952500. picture_markup repeats the same size inside the picture, and
    // the two have to agree.
    m += "<" + x + "ext cx=\"" + std::to_string(picture.width_px * 9525) + "\" cy=\"" +
         std::to_string(picture.height_px * 9525) + "\"/>";
    PictureMarkup pic;
    pic.id = id;
    // Ids start at 2 in a new drawing, so its first picture is called Picture 1.
    pic.name = "Picture " + std::to_string(id - 1);
    pic.rel_id = entry.rel_id;
    pic.width_px = picture.width_px;
    pic.height_px = picture.height_px;
    m += picture_markup(pic, p);
    m += "<" + x + "clientData/></" + x + "oneCellAnchor>";
    return m;
}

}  // namespace

// Walks the tree without recursion: a drawing may be nested as deep as its author likes, and
// the stack of a worker thread is small.
void visit_objects(const pugi::xml_node& root,
                   const std::function<void(const pugi::xml_node&)>& visit) {
    pugi::xml_node node = root.first_child();
    while (node) {
        // Compared without the prefix, since a drawing may bind any prefix to the namespace.
        if (node.type() == pugi::node_element && local_name(node.name()) == "cNvPr") {
            visit(node);
        }
        // Going down before going sideways gives document order: an object is visited before
        // whatever is nested in it.
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbs to the nearest ancestor that has a next sibling. Stopping at the root keeps the
        // walk from straying into the root's own siblings, and the empty node set below then ends
        // the loop.
        while (node != root && !node.next_sibling()) {
            node = node.parent();
        }
        node = node == root ? pugi::xml_node() : node.next_sibling();
    }
}

std::uint32_t highest_object_id(const pugi::xml_node& root) {
    std::uint32_t highest = 0;
    visit_objects(root, [&](const pugi::xml_node& object) {
        const std::string_view id = object.attribute("id").value();
        std::uint32_t value = 0;
        // When the text is empty, not a number or too large, from_chars leaves the value at 0, so
        // such an id does not affect the highest.
        std::from_chars(id.data(), id.data() + id.size(), value);
        highest = std::max(highest, value);
    });
    return highest;
}

namespace {

// The formats a workbook stores as they are: the media part's extension and content type.
struct StoredFormat {
    core::PictureFormat format;
    std::string_view extension;
    std::string_view content_type;
};
constexpr std::array<StoredFormat, 4> stored_formats = {{
    {core::PictureFormat::Jpeg, "jpeg", "image/jpeg"},
    {core::PictureFormat::Png, "png", "image/png"},
    {core::PictureFormat::Gif, "gif", "image/gif"},
    {core::PictureFormat::Bmp, "bmp", "image/bmp"},
}};

// Returns a pointer into the constant table, so it stays valid, or null for a format the table
// lacks. stores_as_is reports that null as false, while stored_format turns it into an Error.
const StoredFormat* find_stored(core::PictureFormat format) {
    for (const StoredFormat& stored : stored_formats) {
        if (stored.format == format) {
            return &stored;
        }
    }
    return nullptr;
}

const StoredFormat& stored_format(core::PictureFormat format) {
    const StoredFormat* stored = find_stored(format);
    if (stored == nullptr) {
        throw Error("a " + std::string(core::format_name(format)) +
                    " picture cannot be stored as it is; convert it first");
    }
    return *stored;
}

}  // namespace

void check_signature(std::string_view head, core::PictureFormat format) {
    // The format is looked up before the bytes are examined, so one that cannot be stored is
    // reported as that and not as a wrong signature.
    const StoredFormat& stored = stored_format(format);
    if (!core::has_signature(head, format)) {
        throw Error("the picture's bytes are not a " + std::string(stored.extension) +
                    " picture (their signature does not match)");
    }
}

std::string_view extension_of(core::PictureFormat format) {
    return stored_format(format).extension;
}

std::string_view content_type_of(core::PictureFormat format) {
    return stored_format(format).content_type;
}

// The caller picks an id that is unique in the part and a rel_id that exists in the relationships
// of that same part, because the blip finds its image only through it. Name, description and
// relationship id are escaped here, so they are passed in as plain text.
std::string picture_markup(const PictureMarkup& pic, const DrawingPrefixes& p) {
    const std::string cx = std::to_string(pic.width_px * 9525);
    const std::string cy = std::to_string(pic.height_px * 9525);
    const std::string& x = p.xdr;
    const std::string& a = p.a;
    std::string m;
    m.reserve(700);
    m += "<" + x + "pic><" + x + "nvPicPr><" + x + "cNvPr id=\"" + std::to_string(pic.id) +
         "\" name=\"" + escape_xml(pic.name) + "\"";
    if (!pic.descr.empty()) {
        m += " descr=\"" + escape_xml(pic.descr) + "\"";
    }
    m += "/><" + x + "cNvPicPr><" + a + "picLocks noChangeAspect=\"1\"/></" + x + "cNvPicPr></" +
         x + "nvPicPr>";
    m += "<" + x + "blipFill><" + a + "blip " + p.r + "embed=\"" + escape_xml(pic.rel_id) +
         "\"/><" + a + "stretch><" + a + "fillRect/></" + a + "stretch></" + x + "blipFill>";
    m += "<" + x + "spPr><" + a + "xfrm><" + a + "off x=\"0\" y=\"0\"/><" + a + "ext cx=\"" + cx +
         "\" cy=\"" + cy + "\"/></" + a + "xfrm><" + a + "prstGeom prst=\"rect\"><" + a +
         "avLst/></" + a + "prstGeom></" + x + "spPr>";
    m += "</" + x + "pic>";
    return m;
}

DrawingPrefixes drawing_prefixes(const pugi::xml_node& root, bool strict) {
    std::vector<std::pair<std::string, std::string>> declared;
    for (const auto& attribute : root.attributes()) {
        const std::string_view name = attribute.name();
        // A default declaration is kept with an empty prefix. For a named one the first six
        // characters are cut off and a colon is added, so xmlns:xdr gives "xdr:", ready to stand
        // before a local name.
        if (name == "xmlns") {
            declared.emplace_back(attribute.value(), "");
        } else if (name.substr(0, 6) == "xmlns:") {
            declared.emplace_back(attribute.value(), std::string(name.substr(6)) + ":");
        }
    }
    return drawing_prefixes(declared, strict);
}

DrawingPrefixes drawing_prefixes(const std::vector<std::pair<std::string, std::string>>& declared,
                                 bool strict) {
    const Namespaces ns = namespaces(strict);
    // Use the prefixes the root binds; declare on each element whatever it does not bind.
    const std::map<std::string, std::string> bound(declared.begin(), declared.end());
    DrawingPrefixes prefixes;
    // Takes the root's prefix for a URI or falls back to ours and declares it. With a root that
    // binds only xdr, declarations ends up with xmlns:a and xmlns:r; with one that binds all three
    // it stays empty. Each declaration starts with a space, so the string can follow an element
    // name directly.
    const auto pick = [&](const char* uri, std::string& prefix, const char* fallback) {
        const auto it = bound.find(uri);
        if (it != bound.end()) {
            prefix = it->second;
        } else {
            prefix = std::string(fallback) + ":";
            prefixes.declarations += " xmlns:" + std::string(fallback) + "=\"" + uri + "\"";
        }
    };
    pick(ns.xdr, prefixes.xdr, "xdr");
    pick(ns.a, prefixes.a, "a");
    pick(ns.r, prefixes.r, "r");
    if (prefixes.a.empty() || prefixes.r.empty()) {
        // A default namespace cannot serve two vocabularies: bind our own prefixes instead.
        if (prefixes.a.empty()) {
            prefixes.a = "a:";
            prefixes.declarations += std::string(" xmlns:a=\"") + ns.a + "\"";
        }
        // The relationship prefix stands on an attribute, and an attribute without a prefix
        // belongs to no namespace, so it can never be left empty. The xdr prefix may be, as it is
        // only used on elements.
        if (prefixes.r.empty()) {
            prefixes.r = "r:";
            prefixes.declarations += std::string(" xmlns:r=\"") + ns.r + "\"";
        }
    }
    return prefixes;
}

std::string new_drawing(const std::vector<NewPicture>& pictures, bool strict) {
    const Namespaces ns = namespaces(strict);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<xdr:wsDr xmlns:xdr=\"";
    xml += ns.xdr;
    xml += "\" xmlns:a=\"";
    xml += ns.a;
    xml += "\" xmlns:r=\"";
    xml += ns.r;
    xml += "\">";
    // The default prefixes are the ones the root above binds, so the anchors carry no declarations
    // of their own.
    const DrawingPrefixes prefixes;
    std::uint32_t id = 2;
    for (const auto& picture : pictures) {
        xml += anchor(picture, id++, prefixes);
    }
    xml += "</xdr:wsDr>";
    return xml;
}

std::string append_to_drawing(const std::string& drawing, const std::vector<NewPicture>& pictures,
                              bool strict) {
    pugi::xml_document document;
    const auto result = document.load_buffer(drawing.data(), drawing.size(), pugi::parse_default);
    if (!result) {
        throw Error(std::string("malformed XML in the sheet's drawing (") + result.description() +
                    ")");
    }
    const pugi::xml_node root = document.document_element();
    const DrawingPrefixes prefixes = drawing_prefixes(root, strict);
    std::uint32_t id = highest_object_id(root) + 1;
    // With a highest id of 7 the new pictures start at 8. A drawing without objects would give 1
    // and is raised to 2, the first id new_drawing uses.
    if (id < 2) {
        id = 2;
    }
    std::string anchors;
    for (const auto& picture : pictures) {
        anchors += anchor(picture, id++, prefixes);
    }
    // The anchors go into the original text, not into the parsed tree, so the existing shapes are
    // not written out anew.
    return insert_before_root_end(drawing, anchors);
}

// The prefix is written as given, so it brings its colon or is empty. The other three values are
// escaped, which keeps a target that holds an ampersand well formed.
std::string relationship_markup(std::string_view prefix, std::string_view id, std::string_view type,
                                std::string_view target) {
    return "<" + std::string(prefix) + "Relationship Id=\"" + escape_xml(id) + "\" Type=\"" +
           escape_xml(type) + "\" Target=\"" + escape_xml(target) + "\"/>";
}

// The elements are inserted unchanged. The root makes the relationships namespace its default, so
// they are to be built with an empty prefix.
std::string new_relationships(std::string_view elements) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
           "xmlns=\"" +
           std::string(PACKAGE_RELATIONSHIPS_NS) + "\">" + std::string(elements) +
           "</Relationships>";
}

}  // namespace xlsx::detail

namespace xlsx {

bool stores_as_is(core::PictureFormat format) { return detail::find_stored(format) != nullptr; }

}  // namespace xlsx
