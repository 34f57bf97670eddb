/*
 * Follows the pictures held in the cells of an xlsx package from cell to image bytes and gathers
 * what breaks on the way as problem texts. A Resolver loads the package's entries into memory,
 * then builds tables from the workbook's rich-data parts, indexed by position, and from the WPS
 * cell pictures, indexed by name. With these ready it reads the sheets: a vm attribute leads by
 * number through Excel's tables, a DISPIMG formula by name through the WPS one, and both end at a
 * relationship naming the media part. Lookups mark what they use, so the search for orphans has to
 * come last.
 */
#include "xlsx/cell_pictures.h"

#include <algorithm>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string_view>

#include "xlsx/fixtures.h"

namespace xlsx_fixtures {

namespace {

// Ends in a slash because it is joined with a last segment such as "officeDocument" or "worksheet"
// before being compared with a relationship type.
constexpr std::string_view OFFICE_RELS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// Only the last segment, to be joined to OFFICE_RELS; the types below are complete and are
// compared as they stand.
constexpr std::string_view METADATA_TYPE = "sheetMetadata";
constexpr std::string_view RICH_VALUE_TYPE =
    "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValue";
constexpr std::string_view RICH_STRUCTURE_TYPE =
    "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValueStructure";
constexpr std::string_view RICH_TYPES_TYPE =
    "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValueTypes";
constexpr std::string_view RICH_RELS_TYPE =
    "http://schemas.microsoft.com/office/2022/10/relationships/richValueRel";
constexpr std::string_view CELL_IMAGE_TYPE = "http://www.wps.cn/officeDocument/2020/cellImage";

// The name without its namespace prefix: "xdr:pic" gives "pic", and "pic" stays as it is. The view
// points into the node's own name, so it must not outlive the document.
std::string_view local(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Direct children only, in document order, which matters because callers use positions in the
// result as indexes. Text nodes are dropped, since load() keeps the white space between elements.
// The handles are good only while the document lives.
std::vector<pugi::xml_node> kids(const pugi::xml_node& node, std::string_view name) {
    std::vector<pugi::xml_node> found;
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_element && local(child) == name) {
            found.push_back(child);
        }
    }
    return found;
}

// The first match, or a null node. pugixml reads a null node as one without children or
// attributes, so calls can be nested through a missing element and end in an empty value.
pugi::xml_node kid(const pugi::xml_node& node, std::string_view name) {
    const auto found = kids(node, name);
    return found.empty() ? pugi::xml_node() : found.front();
}

// The attribute whose local name is `name` ("r:id", "r:embed" by their prefix-free name).
std::string attribute(const pugi::xml_node& node, std::string_view name) {
    for (const auto& a : node.attributes()) {
        std::string_view full = a.name();
        const auto colon = full.find(':');
        // Namespace declarations are passed over, as the local name of "xmlns:id" would otherwise
        // match a search for "id".
        if (full.substr(0, 5) == "xmlns") {
            continue;
        }
        if ((colon == std::string_view::npos ? full : full.substr(colon + 1)) == name) {
            return a.value();
        }
    }
    // An absent attribute reads as an empty string; the lookups by id made with it then fail and
    // are reported there.
    return {};
}

// Part name resolved against the folder of `from`, ".." and "." undone.
std::string resolve(const std::string& from, const std::string& target) {
    // For example "../media/image1.png" from "xl/worksheets/sheet1.xml" is first joined to
    // "xl/worksheets/../media/image1.png" and then reduced to "xl/media/image1.png". A target with
    // a leading slash starts at the package root and ignores `from`.
    std::string path = target;
    if (path.empty() || path[0] != '/') {
        const auto slash = from.rfind('/');
        path = (slash == std::string::npos ? std::string() : from.substr(0, slash + 1)) + path;
    }
    std::vector<std::string> segments;
    std::size_t at = 0;
    // The bound is inclusive and `at` ends one past the size, so the last segment is handled by
    // the same code as the others.
    while (at <= path.size()) {
        auto next = path.find('/', at);
        if (next == std::string::npos) {
            next = path.size();
        }
        const std::string segment = path.substr(at, next - at);
        if (segment == "..") {
            // A ".." at the root has nothing to remove and is ignored.
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            // Empty segments are left out, which also takes off a leading slash: the result has
            // the form of the keys in parts_.
            segments.push_back(segment);
        }
        at = next + 1;
    }
    std::string joined;
    for (const auto& segment : segments) {
        joined += (joined.empty() ? "" : "/") + segment;
    }
    return joined;
}

// The relationship part that belongs to `part`: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels". The empty name stands for the package itself and gives
// "_rels/.rels".
std::string rels_of(const std::string& part) {
    const auto slash = part.rfind('/');
    if (slash == std::string::npos) {
        return "_rels/" + part + ".rels";
    }
    return part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
}

// One relationship of a part. An external target is kept as written, since it is no part name to
// resolve.
struct Rel {
    std::string type;
    std::string target;  // resolved part name
    bool external = false;
};

// Holds the state of one pass over one workbook. The tables are only ever added to, so run() is
// meant to be called once per object.
class Resolver {
  public:
    explicit Resolver(const std::filesystem::path& workbook) {
        for (auto& [name, content] : read_entries(workbook)) {
            parts_[name] = std::move(content);
        }
    }

    CellPictureCheck run();

  private:
    void problem(const std::string& text) { check_.problems.push_back(text); }

    // Parses a part into `document`, or records why it could not and returns false. Callers then
    // leave their tables empty or give up on that part, and the pass goes on.
    bool load(const std::string& part, pugi::xml_document& document) {
        const auto it = parts_.find(part);
        if (it == parts_.end()) {
            problem("missing part " + part);
            return false;
        }
        // White space is kept so that a value made up only of blanks is not read as empty.
        if (!document.load_buffer(it->second.data(), it->second.size(),
                                  pugi::parse_default | pugi::parse_ws_pcdata)) {
            problem("malformed XML in " + part);
            return false;
        }
        return true;
    }

    // The relationships of `part` by id, read on first use and kept. References into a std::map
    // stay valid when entries are added, so a caller may hold one result while other parts are
    // looked up.
    const std::map<std::string, Rel>& rels(const std::string& part) {
        // The empty entry goes in before anything is read, so a missing or malformed relationship
        // part gives an empty map from then on and its problem is recorded only once.
        auto [it, added] = rels_.emplace(part, std::map<std::string, Rel>{});
        if (!added) {
            return it->second;
        }
        const std::string name = rels_of(part);
        // A part without relationships has no such file, so this is no problem in itself.
        if (!parts_.count(name)) {
            return it->second;
        }
        pugi::xml_document document;
        if (!load(name, document)) {
            return it->second;
        }
        for (const auto& node : kids(document.document_element(), "Relationship")) {
            Rel rel;
            rel.type = node.attribute("Type").value();
            rel.external = std::string_view(node.attribute("TargetMode").value()) == "External";
            rel.target = rel.external ? node.attribute("Target").value()
                                      : resolve(part, node.attribute("Target").value());
            // With a repeated id the first relationship stays in force.
            if (!it->second.emplace(node.attribute("Id").value(), rel).second) {
                problem("relationship id used twice in " + name);
            }
        }
        return it->second;
    }

    // The target of the relationship of `type` from `part`, or nothing. If there are several, the
    // last in order of id is returned and each one after the first is reported.
    std::optional<std::string> related(const std::string& part, std::string_view type) {
        std::optional<std::string> found;
        for (const auto& [id, rel] : rels(part)) {
            if (rel.type != type) {
                continue;
            }
            if (found) {
                problem("two relationships of type " + std::string(type) + " from " + part);
            }
            found = rel.target;
        }
        return found;
    }

    // Looks only at the overrides, so a default for the extension does not satisfy it. Part names
    // there begin with a slash, while those in parts_ do not.
    void expect_content_type(const std::string& part, const std::string& type) {
        const auto it = overrides_.find("/" + part);
        if (it == overrides_.end() || it->second != type) {
            problem("the part " + part + " lacks its content type " + type);
        }
    }

    // Compares a declared count with the number of elements found. The attribute may be left out;
    // only a wrong number is reported.
    template <class T>
    void expect_count(const pugi::xml_node& node, T actual, const std::string& what) {
        const pugi::xml_attribute count = node.attribute("count");
        if (count && count.as_ullong() != static_cast<unsigned long long>(actual)) {
            problem(what + " says count " + count.value() + " but holds " + std::to_string(actual));
        }
    }

    void read_content_types();
    void read_rich_data(const std::string& workbook);
    void read_cell_images(const std::string& workbook);
    void read_sheet(const std::string& title, const std::string& part);
    void excel_cell(ResolvedPicture& picture, std::uint64_t vm);
    void wps_cell(ResolvedPicture& picture, const std::string& name);
    void check_orphans();

    // Content of each package entry by name, without a leading slash. It is filled by the
    // constructor and not changed afterwards.
    std::map<std::string, std::string> parts_;
    // Cache behind rels(), keyed by the source part; the key "" holds the package's own
    // relationships.
    std::map<std::string, std::map<std::string, Rel>> rels_;
    // Content types by lower-case extension, and by part name with its leading slash.
    std::map<std::string, std::string> defaults_, overrides_;
    CellPictureCheck check_;

    // Excel's chain.
    std::vector<std::string> metadata_types_;
    // A block that names no rich value still takes a place here, as cells refer to blocks by
    // position.
    std::vector<std::optional<std::uint64_t>> future_;         // rvb i of each XLRICHVALUE block
    // Here t counts from 1 into metadata_types_, while v counts from 0 into future_.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> vm_;  // first rc (t, v) of each block
    // One rich value: `structure` counts from 0 into keys_, and `values` runs parallel to the keys
    // of that structure.
    struct Value {
        std::uint64_t structure = 0;
        std::vector<std::string> values;
    };
    std::vector<Value> values_;
    std::vector<std::vector<std::string>> keys_;  // of each structure
    // Filled together with keys_, so one index and one range check serve both.
    std::vector<std::string> structure_types_;
    std::vector<std::string> rich_rels_;  // r:id of each rel
    std::string rich_rels_part_;
    // Positions in values_, future_ and rich_rels_ that some cell has led to; check_orphans()
    // reports the rest.
    std::set<std::uint64_t> used_values_, used_future_, used_rich_rels_;

    // WPS's pictures, by name: the relationship and the text.
    struct CellImage {
        std::string embed;
        std::string descr;
    };
    std::map<std::string, CellImage> cell_images_;
    std::string cell_images_part_;
    // Relationship ids, not picture names, because check_orphans() compares them with the
    // relationships of cell_images_part_.
    std::set<std::string> used_embeds_;
};

void Resolver::read_content_types() {
    pugi::xml_document document;
    if (!load("[Content_Types].xml", document)) {
        return;
    }
    for (const auto& node : document.document_element().children()) {
        if (local(node) == "Default") {
            std::string extension = node.attribute("Extension").value();
            std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
            defaults_[extension] = node.attribute("ContentType").value();
        } else if (local(node) == "Override") {
            // The first entry stays when a part is listed twice.
            if (!overrides_
                     .emplace(node.attribute("PartName").value(),
                              node.attribute("ContentType").value())
                     .second) {
                problem(std::string("two content types for ") + node.attribute("PartName").value());
            }
        }
    }
}

// Fills the tables that excel_cell() walks. The order of elements in the files is their numbering,
// so nothing may be skipped or sorted on the way in.
void Resolver::read_rich_data(const std::string& workbook) {
    const auto metadata = related(workbook, std::string(OFFICE_RELS) + std::string(METADATA_TYPE));
    const auto values = related(workbook, RICH_VALUE_TYPE);
    const auto structures = related(workbook, RICH_STRUCTURE_TYPE);
    const auto types = related(workbook, RICH_TYPES_TYPE);
    const auto relations = related(workbook, RICH_RELS_TYPE);
    // The four rich-data parts are of use only together and with the metadata. Metadata alone
    // passes, since it is not bound to rich values.
    if (values || structures || relations || types) {
        if (!metadata || !values || !structures || !relations || !types) {
            problem("a rich-data part lacks its workbook relationship");
        }
    }
    if (metadata) {
        expect_content_type(
            *metadata,
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml");
        pugi::xml_document document;
        if (load(*metadata, document)) {
            const pugi::xml_node root = document.document_element();
            const pugi::xml_node types_node = kid(root, "metadataTypes");
            for (const auto& type : kids(types_node, "metadataType")) {
                metadata_types_.push_back(type.attribute("name").value());
            }
            expect_count(types_node, metadata_types_.size(), "metadataTypes");
            int rich_blocks = 0;
            for (const auto& future : kids(root, "futureMetadata")) {
                const auto blocks = kids(future, "bk");
                expect_count(future, blocks.size(), "futureMetadata");
                // Blocks under other names have their count checked but must stay out of future_,
                // where they would shift the positions.
                if (std::string_view(future.attribute("name").value()) != "XLRICHVALUE") {
                    continue;
                }
                if (++rich_blocks > 1) {
                    problem("two XLRICHVALUE future metadata elements");
                }
                for (const auto& block : blocks) {
                    std::optional<std::uint64_t> index;
                    for (const auto& ext : kids(kid(block, "extLst"), "ext")) {
                        if (std::string_view(ext.attribute("uri").value()) !=
                            "{3e2802c4-a4d2-4d8b-9148-e3be6c30e623}") {
                            continue;
                        }
                        if (const auto rvb = kid(ext, "rvb")) {
                            // An rvb without its i reads as 0, the first rich value.
                            index = rvb.attribute("i").as_ullong();
                        }
                    }
                    if (!index) {
                        problem("an XLRICHVALUE block names no rich value");
                    }
                    future_.push_back(index);
                }
            }
            const pugi::xml_node value_node = kid(root, "valueMetadata");
            for (const auto& block : kids(value_node, "bk")) {
                const pugi::xml_node rc = kid(block, "rc");
                // A block without rc becomes (0, 0). As types count from 1, excel_cell() then
                // rejects it.
                vm_.emplace_back(rc.attribute("t").as_ullong(), rc.attribute("v").as_ullong());
            }
            expect_count(value_node, vm_.size(), "valueMetadata");
        }
    }
    if (values) {
        expect_content_type(*values, "application/vnd.ms-excel.rdrichvalue+xml");
        pugi::xml_document document;
        if (load(*values, document)) {
            const auto rvs = kids(document.document_element(), "rv");
            for (const auto& rv : rvs) {
                Value value;
                value.structure = rv.attribute("s").as_ullong();
                // Empty values are kept, so that the position of a value still matches that of its
                // key.
                for (const auto& v : kids(rv, "v")) {
                    value.values.push_back(v.text().get());
                }
                values_.push_back(std::move(value));
            }
            expect_count(document.document_element(), rvs.size(), "rvData");
        }
    }
    if (structures) {
        expect_content_type(*structures, "application/vnd.ms-excel.rdrichvaluestructure+xml");
        pugi::xml_document document;
        if (load(*structures, document)) {
            const auto list = kids(document.document_element(), "s");
            for (const auto& s : list) {
                structure_types_.push_back(s.attribute("t").value());
                std::vector<std::string> keys;
                for (const auto& k : kids(s, "k")) {
                    keys.push_back(k.attribute("n").value());
                }
                keys_.push_back(std::move(keys));
            }
            expect_count(document.document_element(), list.size(), "rvStructures");
        }
    }
    // Only the content type is checked; the content of this part plays no role in finding a
    // picture.
    if (types) {
        expect_content_type(*types, "application/vnd.ms-excel.rdrichvaluetypes+xml");
    }
    if (relations) {
        expect_content_type(*relations, "application/vnd.ms-excel.richvaluerel+xml");
        rich_rels_part_ = *relations;
        pugi::xml_document document;
        if (load(*relations, document)) {
            // The elements carry no number of their own: a rich value names one by its position
            // here, from 0, and the id found there leads on to the relationship.
            for (const auto& rel : kids(document.document_element(), "rel")) {
                rich_rels_.push_back(attribute(rel, "id"));
            }
        }
    }
}

// Fills cell_images_ for wps_cell(). A workbook without this part simply has no such pictures.
void Resolver::read_cell_images(const std::string& workbook) {
    const auto part = related(workbook, CELL_IMAGE_TYPE);
    if (!part) {
        return;
    }
    // Set before the part is parsed, so its relationships are checked for use even if the XML
    // cannot be read.
    cell_images_part_ = *part;
    expect_content_type(*part, "application/vnd.wps-officedocument.cellimage+xml");
    pugi::xml_document document;
    if (!load(*part, document)) {
        return;
    }
    std::set<std::string> ids;
    for (const auto& image : kids(document.document_element(), "cellImage")) {
        const pugi::xml_node pic = kid(image, "pic");
        const pugi::xml_node properties = kid(kid(pic, "nvPicPr"), "cNvPr");
        const std::string name = properties.attribute("name").value();
        if (!ids.insert(properties.attribute("id").value()).second) {
            problem("cell picture id used twice: " +
                    std::string(properties.attribute("id").value()));
        }
        const std::string embed = attribute(kid(kid(pic, "blipFill"), "blip"), "embed");
        // With a repeated name the first picture is the one that cells will get.
        if (!cell_images_.emplace(name, CellImage{embed, properties.attribute("descr").value()})
                 .second) {
            problem("cell picture name used twice: " + name);
        }
        const pugi::xml_node ext = kid(kid(kid(pic, "spPr"), "xfrm"), "ext");
        // A missing element or attribute reads as 0 and is reported here too.
        if (ext.attribute("cx").as_llong() <= 0 || ext.attribute("cy").as_llong() <= 0) {
            problem("cell picture " + name + " has no size");
        }
    }
}

// Walks from a cell's vm to the media part. With vm 1, vm_[0] might be (1, 0): type 1 is
// metadata_types_[0], block 0 is future_[0], and the number stored there picks the rich value. A
// broken step records one problem and returns with `media` still empty.
void Resolver::excel_cell(ResolvedPicture& picture, std::uint64_t vm) {
    const std::string where = picture.sheet + "!" + picture.cell;
    if (vm < 1 || vm > vm_.size()) {
        return problem(where + ": vm out of range");
    }
    const auto [type, future] = vm_[vm - 1];
    if (type < 1 || type > metadata_types_.size() || metadata_types_[type - 1] != "XLRICHVALUE") {
        return problem(where + ": the value metadata's type is not XLRICHVALUE");
    }
    // The block may exist and yet name no rich value, hence the second test.
    if (future >= future_.size() || !future_[future]) {
        return problem(where + ": the future metadata block is out of range");
    }
    // Marked before the next step is checked, here and below, so a chain that breaks further on is
    // not also reported as an unused entry.
    used_future_.insert(future);
    const std::uint64_t index = *future_[future];
    if (index >= values_.size()) {
        return problem(where + ": the rich value is out of range");
    }
    used_values_.insert(index);
    const Value& value = values_[index];
    if (value.structure >= keys_.size()) {
        return problem(where + ": the structure is out of range");
    }
    const auto& keys = keys_[value.structure];
    if (structure_types_[value.structure] != "_localImage") {
        return problem(where + ": the rich value is no local image");
    }
    // Keys and values are paired by position in the loop below, which reads `values` with an index
    // bounded only by the number of keys.
    if (keys.size() != value.values.size()) {
        return problem(where + ": the rich value does not have one value per key");
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k] == "Text") {
            picture.alt_text = value.values[k];
        }
        if (keys[k] != "_rvRel:LocalImageIdentifier") {
            continue;
        }
        // The value is a position in rich_rels_, not a relationship id. If it is "0" and
        // rich_rels_[0] is "rId1", the target of "rId1" is the media part.
        const std::uint64_t rel = std::stoull(value.values[k]);
        if (rel >= rich_rels_.size()) {
            return problem(where + ": the relationship is out of range");
        }
        used_rich_rels_.insert(rel);
        const auto& targets = rels(rich_rels_part_);
        const auto target = targets.find(rich_rels_[rel]);
        if (target == targets.end()) {
            return problem(where + ": the relationship id leads nowhere");
        }
        picture.media = target->second.target;
    }
}

// The shorter way for WPS: the name in the formula finds the picture, whose embed id finds the
// media part. The alternative text is set only when both lookups succeed.
void Resolver::wps_cell(ResolvedPicture& picture, const std::string& name) {
    const std::string where = picture.sheet + "!" + picture.cell;
    const auto image = cell_images_.find(name);
    if (image == cell_images_.end()) {
        return problem(where + ": no cell picture named " + name);
    }
    used_embeds_.insert(image->second.embed);
    const auto& targets = rels(cell_images_part_);
    const auto target = targets.find(image->second.embed);
    if (target == targets.end()) {
        return problem(where + ": the picture's relationship leads nowhere");
    }
    picture.media = target->second.target;
    picture.alt_text = image->second.descr;
}

// Adds a picture for each cell of either form, even if its chain breaks; `media` and `bytes` then
// stay empty and the problem list tells why. Other cells leave no trace.
void Resolver::read_sheet(const std::string& title, const std::string& part) {
    pugi::xml_document document;
    if (!load(part, document)) {
        return;
    }
    for (const auto& row : kids(kid(document.document_element(), "sheetData"), "row")) {
        for (const auto& c : kids(row, "c")) {
            ResolvedPicture picture;
            picture.sheet = title;
            picture.cell = c.attribute("r").value();
            picture.style = c.attribute("s").value();
            const std::string type = c.attribute("t").value();
            const std::string cached = kid(c, "v").text().get();
            const std::string formula = kid(c, "f").text().get();
            constexpr std::string_view DISPIMG = "_xlfn.DISPIMG(\"";
            // The vm attribute decides first, so a cell that has one is taken as Excel's whatever
            // its formula. Such a cell should hold the error #VALUE! and no formula.
            if (c.attribute("vm")) {
                picture.form = "excel";
                if (type != "e" || cached != "#VALUE!" || kid(c, "f")) {
                    problem(title + "!" + picture.cell +
                            ": an in-cell picture's cell is not #VALUE!");
                }
                excel_cell(picture, c.attribute("vm").as_ullong());
            } else if (formula.compare(0, DISPIMG.size(), DISPIMG) == 0) {
                picture.form = "wps";
                const auto end = formula.find('"', DISPIMG.size());
                // For _xlfn.DISPIMG("ID_1",1) the name starts at 15 and the closing quote is at
                // 19, which gives "ID_1". Without a closing quote the rest of the formula is
                // taken, and the comparison below reports the cell.
                const std::string name = formula.substr(DISPIMG.size(), end - DISPIMG.size());
                if (formula != "_xlfn.DISPIMG(\"" + name + "\",1)" || type != "str" ||
                    cached != "=DISPIMG(\"" + name + "\",1)") {
                    problem(title + "!" + picture.cell +
                            ": a DISPIMG cell is not as WPS writes it");
                }
                wps_cell(picture, name);
            } else {
                continue;
            }
            if (!picture.media.empty()) {
                const auto media = parts_.find(picture.media);
                // A relationship can name a part that is not in the package; the picture then
                // keeps its `media` but has no bytes.
                if (media == parts_.end()) {
                    problem(title + "!" + picture.cell + ": the media part is missing");
                } else {
                    picture.bytes = media->second;
                }
            }
            check_.pictures.push_back(std::move(picture));
        }
    }
}

// Reports what no cell or relationship leads to. It relies on the marks left by read_sheet(), so
// running it earlier would report entries that are in use.
void Resolver::check_orphans() {
    for (std::uint64_t i = 0; i < values_.size(); ++i) {
        // Rich values of other structures may go unused, as they are no pictures. The size is
        // tested first because a value can name a structure that does not exist.
        if (structure_types_.size() > values_[i].structure &&
            structure_types_[values_[i].structure] == "_localImage" && !used_values_.count(i)) {
            problem("rich value " + std::to_string(i) + " is used by no cell");
        }
    }
    for (std::uint64_t i = 0; i < future_.size(); ++i) {
        if (!used_future_.count(i)) {
            problem("XLRICHVALUE block " + std::to_string(i) + " is used by no cell");
        }
    }
    for (std::uint64_t i = 0; i < rich_rels_.size(); ++i) {
        if (!used_rich_rels_.count(i)) {
            problem("rich value relationship " + std::to_string(i) + " is unused");
        }
    }
    if (!rich_rels_part_.empty()) {
        for (const auto& [id, rel] : rels(rich_rels_part_)) {
            // The opposite direction to the loop above: there a listed entry that no cell uses,
            // here a relationship that no entry lists.
            if (std::find(rich_rels_.begin(), rich_rels_.end(), id) == rich_rels_.end()) {
                problem("relationship " + id + " of the rich value relationships is unused");
            }
        }
    }
    if (!cell_images_part_.empty()) {
        for (const auto& [id, rel] : rels(cell_images_part_)) {
            if (!used_embeds_.count(id)) {
                problem("relationship " + id + " of the cell pictures is unused");
            }
        }
    }
    // Every part is reached by a relationship and has a content type.
    std::set<std::string> targets;
    for (const auto& [name, content] : parts_) {
        if (name.size() > 5 && name.substr(name.size() - 5) == ".rels") {
            const std::string::size_type marker = name.find("_rels/");
            // Undoes rels_of(): in "xl/_rels/workbook.xml.rels" the marker is at 3, so "xl/" and
            // the 12 characters from 9 on join to "xl/workbook.xml". For "_rels/.rels" both pieces
            // are empty, which is the key of the package itself.
            std::string source =
                name.substr(0, marker) + name.substr(marker + 6, name.size() - marker - 6 - 5);
            for (const auto& [id, rel] : rels(source)) {
                if (!rel.external) {
                    // A part counts as reached when any relationship names it, even if nothing
                    // leads to the part the relationship comes from.
                    targets.insert(rel.target);
                }
            }
        }
    }
    for (const auto& [name, content] : parts_) {
        // The content type list and the relationship parts are exempt from both checks below.
        if (name == "[Content_Types].xml" ||
            (name.size() > 5 && name.substr(name.size() - 5) == ".rels")) {
            continue;
        }
        if (!targets.count(name)) {
            problem("the part " + name + " is reached by no relationship");
        }
        const auto dot = name.rfind('.');
        std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        // Either an override for the exact name or a default for the extension will do; the
        // extension is in lower case on both sides.
        if (!overrides_.count("/" + name) && !defaults_.count(extension)) {
            problem("the part " + name + " has no content type");
        }
    }
}

// The order matters: content types come first because the readers check against them, the picture
// tables come before the sheets that look into them, and the orphans come last.
CellPictureCheck Resolver::run() {
    read_content_types();
    std::string workbook;
    for (const auto& [id, rel] : rels("")) {
        if (rel.type == std::string(OFFICE_RELS) + "officeDocument") {
            workbook = rel.target;
        }
    }
    pugi::xml_document document;
    // Without a readable workbook there is nothing to follow, so the result holds only the
    // problems found so far.
    if (workbook.empty() || !load(workbook, document)) {
        problem("no workbook part");
        return check_;
    }
    read_rich_data(workbook);
    read_cell_images(workbook);
    const auto& workbook_rels = rels(workbook);
    for (const auto& sheet : kids(kid(document.document_element(), "sheets"), "sheet")) {
        // The sheet's r:id, not its sheetId, links it to its part.
        const auto rel = workbook_rels.find(attribute(sheet, "id"));
        if (rel == workbook_rels.end()) {
            problem(std::string("the sheet ") + sheet.attribute("name").value() + " has no part");
            continue;
        }
        // Sheets of another kind, such as chart sheets, are passed over without a problem.
        if (rel->second.type == std::string(OFFICE_RELS) + "worksheet") {
            read_sheet(sheet.attribute("name").value(), rel->second.target);
        }
    }
    check_orphans();
    return check_;
}

}  // namespace

// Reads the file afresh on each call, with nothing kept in between. Callers should look at
// `problems` as well as `pictures`, since a broken chain still yields a picture.
CellPictureCheck resolve_cell_pictures(const std::filesystem::path& workbook) {
    return Resolver(workbook).run();
}

// Wraps `children` in the root element that declares the prefixes xdr, r, a and etc, so they can
// be used inside without declarations of their own. The text goes in unescaped and must already be
// well-formed XML.
std::string cell_images_part(const std::string& children) {
    return "<etc:cellImages "
           "xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
           "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
           "xmlns:etc=\"http://www.wps.cn/officeDocument/2017/etCustomData\">" +
           children + "</etc:cellImages>";
}

}  // namespace xlsx_fixtures
