#include "xlsx/rich_values.h"

#include <map>
#include <pugixml.hpp>

#include "xlsx/drawing.h"
#include "xlsx/format.h"
#include "xlsx/in_cell_index.h"
#include "xlsx/save_plan.h"
#include "xlsx/types.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

namespace {

constexpr std::string_view DECLARATION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view RICH_VALUE = "XLRICHVALUE";
// Where a picture placed in its cell comes from, as Excel records it.
constexpr std::string_view CALC_ORIGIN_PLACED = "5";

struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

std::string template_part(std::string_view root, std::string_view declarations) {
    return std::string(DECLARATION) + "<" + std::string(root) + std::string(declarations) + "/>";
}

// Loads a stored part, or the empty part `fallback` when there is none. Blanks between elements
// and inside values are kept, so that the part is written back as it was, plus what we add.
void load(pugi::xml_document& document, const std::string& stored, const std::string& fallback,
          std::string_view what) {
    parse_dom(stored.empty() ? fallback : stored, "its " + std::string(what),
              pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata, document);
}

std::string save(const pugi::xml_document& document) {
    StringWriter writer;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(writer.text);
}

// The prefix (with its colon) that the root binds to `uri`; when it binds none, `wanted` (or a
// variant of it that is free) is declared on the root.
std::string bound_prefix(pugi::xml_node root, std::string_view uri, const std::string& wanted) {
    for (const auto& attribute : root.attributes()) {
        const std::string_view name = attribute.name();
        if (attribute.value() != uri) {
            continue;
        }
        if (name == "xmlns") {
            return {};
        }
        if (name.substr(0, 6) == "xmlns:") {
            return std::string(name.substr(6)) + ":";
        }
    }
    std::string prefix = wanted;
    for (int n = 1; root.attribute(("xmlns:" + prefix).c_str()); ++n) {
        prefix = wanted + std::to_string(n);
    }
    root.append_attribute(("xmlns:" + prefix).c_str()).set_value(std::string(uri).c_str());
    return prefix + ":";
}

std::vector<pugi::xml_node> children(const pugi::xml_node& node, std::string_view local) {
    std::vector<pugi::xml_node> found;
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_element && local_name(child.name()) == local) {
            found.push_back(child);
        }
    }
    return found;
}

pugi::xml_node add(pugi::xml_node parent, const std::string& name) {
    return parent.append_child(name.c_str());
}

void set(pugi::xml_node node, const char* attribute, std::string_view value) {
    pugi::xml_attribute existing = node.attribute(attribute);
    if (!existing) {
        existing = node.append_attribute(attribute);
    }
    existing.set_value(std::string(value).c_str());
}

void add_value(pugi::xml_node rv, const std::string& prefix, const std::string& text) {
    add(rv, prefix + "v").append_child(pugi::node_pcdata).set_value(text.c_str());
}

// The metadata part's XLRICHVALUE type, future-metadata blocks and value-metadata blocks.
struct MetadataPlaces {
    std::uint32_t type = 0;          // 1-based position of XLRICHVALUE among the types
    pugi::xml_node future;           // the XLRICHVALUE future metadata
    pugi::xml_node values;           // the value metadata
    std::uint32_t future_count = 0;  // blocks already there
    std::uint32_t value_count = 0;
};

// Finds, or adds where the schema puts them (types first, future metadata after any other, value
// metadata before the extensions), what the rich values need in the metadata part.
MetadataPlaces metadata_places(pugi::xml_node root) {
    const std::string p = name_prefix(root.name());
    MetadataPlaces places;
    pugi::xml_node types = child_by_local(root, "metadataTypes");
    if (!types) {
        types = root.prepend_child((p + "metadataTypes").c_str());
    }
    std::uint32_t position = 0;
    for (const auto& type : children(types, "metadataType")) {
        ++position;
        if (!places.type && type.attribute("name").value() == RICH_VALUE) {
            places.type = position;
        }
    }
    if (!places.type) {
        // The flags Excel writes for this type: how its values behave when copied, moved or
        // cleared.
        pugi::xml_node type = add(types, p + "metadataType");
        set(type, "name", RICH_VALUE);
        set(type, "minSupportedVersion", "120000");
        for (const char* flag :
             {"copy", "pasteAll", "pasteValues", "merge", "splitFirst", "rowColShift",
              "clearFormats", "clearComments", "assign", "coerce"}) {
            set(type, flag, "1");
        }
        places.type = ++position;
    }
    set(types, "count", std::to_string(position));

    pugi::xml_node after = types;
    for (const char* earlier : {"metadataStrings", "mdxMetadata"}) {
        if (const auto node = child_by_local(root, earlier)) {
            after = node;
        }
    }
    for (const auto& future : children(root, "futureMetadata")) {
        after = future;
        if (!places.future && future.attribute("name").value() == RICH_VALUE) {
            places.future = future;
        }
    }
    if (!places.future) {
        places.future = root.insert_child_after((p + "futureMetadata").c_str(), after);
        set(places.future, "name", RICH_VALUE);
    }
    places.future_count = static_cast<std::uint32_t>(children(places.future, "bk").size());

    places.values = child_by_local(root, "valueMetadata");
    if (!places.values) {
        const pugi::xml_node extensions = child_by_local(root, "extLst");
        places.values = extensions
                            ? root.insert_child_before((p + "valueMetadata").c_str(), extensions)
                            : add(root, p + "valueMetadata");
    }
    places.value_count = static_cast<std::uint32_t>(children(places.values, "bk").size());
    return places;
}

bool is_local_image_with_text(const pugi::xml_node& structure) {
    if (std::string_view(structure.attribute("t").value()) != "_localImage") {
        return false;
    }
    static constexpr std::pair<std::string_view, std::string_view> KEYS[] = {
        {"_rvRel:LocalImageIdentifier", "i"}, {"CalcOrigin", "i"}, {"Text", "s"}};
    const auto keys = children(structure, "k");
    if (keys.size() != std::size(KEYS)) {
        return false;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].attribute("n").value() != KEYS[i].first ||
            keys[i].attribute("t").value() != KEYS[i].second) {
            return false;
        }
    }
    return true;
}

// The index of the structure our values use: the stored one, or one appended.
std::uint32_t local_image_structure(pugi::xml_node root) {
    const std::string p = name_prefix(root.name());
    const auto structures = children(root, "s");
    for (std::size_t i = 0; i < structures.size(); ++i) {
        if (is_local_image_with_text(structures[i])) {
            return static_cast<std::uint32_t>(i);
        }
    }
    pugi::xml_node structure = add(root, p + "s");
    set(structure, "t", "_localImage");
    for (const auto& [name, type] :
         {std::pair{"_rvRel:LocalImageIdentifier", "i"}, {"CalcOrigin", "i"}, {"Text", "s"}}) {
        pugi::xml_node key = add(structure, p + "k");
        set(key, "n", name);
        set(key, "t", type);
    }
    set(root, "count", std::to_string(structures.size() + 1));
    return static_cast<std::uint32_t>(structures.size());
}

}  // namespace

RichDataAppend append_rich_values(const RichDataParts& stored,
                                  const std::vector<std::string>& rel_ids,
                                  const std::vector<NewRichValue>& values) {
    const std::string main_ns = std::string(MAIN_NS);
    pugi::xml_document metadata, rich, structures, relations;
    load(metadata, stored.metadata,
         template_part("metadata", " xmlns=\"" + main_ns + "\" xmlns:xlrd=\"" +
                                       std::string(RICH_DATA_NS) + "\""),
         "sheet metadata");
    load(rich, stored.values,
         template_part("rvData", " xmlns=\"" + std::string(RICH_DATA_NS) + "\" count=\"0\""),
         "rich values");
    load(structures, stored.structures,
         template_part("rvStructures", " xmlns=\"" + std::string(RICH_DATA_NS) + "\" count=\"0\""),
         "rich value structures");
    load(relations, stored.relations,
         template_part("richValueRels", " xmlns=\"" + std::string(RICH_VALUE_REL_NS) +
                                            "\" xmlns:r=\"" + std::string(RELATIONSHIPS_NS) + "\""),
         "rich value relationships");

    // Relationships first: the values name them by their position.
    const pugi::xml_node rels_root = relations.document_element();
    const std::string rel_prefix = name_prefix(rels_root.name());
    const std::string r = bound_prefix(rels_root, RELATIONSHIPS_NS, "r");
    const std::size_t first_rel = children(rels_root, "rel").size();
    for (const std::string& id : rel_ids) {
        set(add(rels_root, rel_prefix + "rel"), (r + "id").c_str(), id);
    }

    const std::uint32_t structure = local_image_structure(structures.document_element());

    const pugi::xml_node values_root = rich.document_element();
    const std::string v = name_prefix(values_root.name());
    const std::size_t first_value = children(values_root, "rv").size();
    for (const NewRichValue& value : values) {
        pugi::xml_node rv = add(values_root, v + "rv");
        set(rv, "s", std::to_string(structure));
        add_value(rv, v, std::to_string(first_rel + value.picture));
        add_value(rv, v, std::string(CALC_ORIGIN_PLACED));
        // Every value has as many entries as its structure has keys: the text too, even empty.
        add_value(rv, v, sanitize_text(value.alt_text));
    }
    set(values_root, "count", std::to_string(first_value + values.size()));

    const pugi::xml_node metadata_root = metadata.document_element();
    const std::string m = name_prefix(metadata_root.name());
    const std::string rd = bound_prefix(metadata_root, RICH_DATA_NS, "xlrd");
    const MetadataPlaces places = metadata_places(metadata_root);
    RichDataAppend result;
    for (std::size_t i = 0; i < values.size(); ++i) {
        pugi::xml_node ext = add(add(add(places.future, m + "bk"), m + "extLst"), m + "ext");
        set(ext, "uri", RICH_VALUE_BLOCK_URI);
        set(add(ext, rd + "rvb"), "i", std::to_string(first_value + i));
        pugi::xml_node record = add(add(places.values, m + "bk"), m + "rc");
        set(record, "t", std::to_string(places.type));
        set(record, "v", std::to_string(places.future_count + i));
        result.value_metadata.push_back(static_cast<std::uint32_t>(places.value_count + i + 1));
    }
    set(places.future, "count", std::to_string(places.future_count + values.size()));
    set(places.values, "count", std::to_string(places.value_count + values.size()));

    result.parts.metadata = save(metadata);
    result.parts.values = save(rich);
    result.parts.structures = save(structures);
    result.parts.relations = save(relations);
    return result;
}

std::string rich_value_types_part() {
    std::string xml(DECLARATION);
    xml += "<rvTypesInfo xmlns=\"" + std::string(RICH_DATA2_NS) +
           "\" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
           "mc:Ignorable=\"x\" xmlns:x=\"" +
           std::string(MAIN_NS) + "\"><global><keyFlags>";
    xml +=
        "<key name=\"_Self\"><flag name=\"ExcludeFromFile\" value=\"1\"/>"
        "<flag name=\"ExcludeFromCalcComparison\" value=\"1\"/></key>";
    for (const char* key : {"_DisplayString", "_Flags", "_Format", "_SubLabel", "_Attribution",
                            "_Icon", "_Display", "_CanonicalPropertyNames", "_ClassificationId"}) {
        xml += std::string("<key name=\"") + key +
               "\"><flag name=\"ExcludeFromCalcComparison\" value=\"1\"/></key>";
    }
    xml += "</keyFlags></global></rvTypesInfo>";
    return xml;
}

}  // namespace xlsx::detail

namespace xlsx::detail {

void check_rich_values(const BookState& book) {
    SavePlan plan;
    const auto stored = [&](std::string_view type) {
        const auto part = workbook_related_part(book, plan, type);
        return part ? current_content(*book.package, plan, *part) : std::string();
    };
    append_rich_values({stored(METADATA_REL_TYPE), stored(RICH_VALUE_REL_TYPE),
                        stored(RICH_STRUCTURE_REL_TYPE), stored(RICH_RELS_REL_TYPE)},
                       {}, {});
}

void plan_rich_values(const BookState& book, SavePlan& plan,
                      const std::vector<InCellPicture>& pictures) {
    if (pictures.empty()) {
        return;
    }
    const Package& package = *book.package;
    const InCellPart metadata = find_or_create_part(book, plan, METADATA_REL_TYPE, "xl/metadata");
    const InCellPart values =
        find_or_create_part(book, plan, RICH_VALUE_REL_TYPE, "xl/richData/rdrichvalue");
    const InCellPart structures = find_or_create_part(book, plan, RICH_STRUCTURE_REL_TYPE,
                                                      "xl/richData/rdrichvaluestructure");
    const InCellPart relations =
        find_or_create_part(book, plan, RICH_RELS_REL_TYPE, "xl/richData/richValueRel");
    const InCellPart types =
        find_or_create_part(book, plan, RICH_TYPES_REL_TYPE, "xl/richData/rdRichValueTypes");

    const InCellIndex index = index_in_cell_pictures(
        relations.stored ? read_relationships(package, relations.name) : RelationshipsPart{},
        relations.name, pictures);
    std::vector<NewRichValue> new_values;
    for (const InCellEntry& entry : index.entries) {
        new_values.push_back({entry.rel, entry.picture->alt_text});
    }

    RichDataParts stored;
    stored.metadata = current_content(package, plan, metadata.name);
    stored.values = current_content(package, plan, values.name);
    stored.structures = current_content(package, plan, structures.name);
    stored.relations = current_content(package, plan, relations.name);
    RichDataAppend appended = append_rich_values(stored, index.rel_ids, new_values);
    put_part(package, plan, metadata.name, std::move(appended.parts.metadata),
             METADATA_CONTENT_TYPE);
    put_part(package, plan, values.name, std::move(appended.parts.values), RICH_VALUE_CONTENT_TYPE);
    put_part(package, plan, structures.name, std::move(appended.parts.structures),
             RICH_STRUCTURE_CONTENT_TYPE);
    put_part(package, plan, relations.name, std::move(appended.parts.relations),
             RICH_RELS_CONTENT_TYPE);
    if (!types.stored) {
        put_part(package, plan, types.name, rich_value_types_part(), RICH_TYPES_CONTENT_TYPE);
    }
    finish_in_cell(package, plan, relations.name, index, pictures, [&](std::size_t entry) {
        return CellValue{"e", std::to_string(appended.value_metadata[entry]), {}, "#VALUE!"};
    });
}

}  // namespace xlsx::detail
