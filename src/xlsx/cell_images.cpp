/*
 * Adds a save's in-cell pictures to the workbook's cell-image part and gives their cells DISPIMG
 * formulas. plan_cell_images scans the part for its prefixes, object ids, relationship ids and
 * picture names, then adds the names that formulas already use. It picks a free name for each
 * entry, builds the markup and splices it into the root. The same name goes into the picture's
 * markup and into the cell's formula, and that is all that ties the two together.
 * check_cell_images runs the same scan but keeps nothing from it.
 */
#include "xlsx/cell_images.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "xlsx/drawing.h"
#include "xlsx/format.h"
#include "xlsx/in_cell_index.h"
#include "xlsx/model.h"
#include "xlsx/relationships.h"
#include "xlsx/save_plan.h"
#include "xlsx/stored_part.h"
#include "xlsx/types.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

namespace {

constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

// Folds bytes into a running hash, xor before multiply, and relies on unsigned arithmetic wrapping
// on overflow. The caller supplies the start value, so one seed hashed from two starts gives the
// two halves of a name.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (const unsigned char c : bytes) {
        hash = (hash ^ c) * FNV_PRIME;
    }
    return hash;
}

// A picture's name as WPS writes it: "ID_" and 32 hexadecimal digits, here their value.
using PictureName = std::pair<std::uint64_t, std::uint64_t>;

std::string name_text(const PictureName& name) {
    // Each half is padded with zeros to 16 digits, so the text has 3 + 16 + 16 = 35 characters,
    // the length name_value asks for, and fits the buffer with its terminator. The pair {1, 255}
    // ends in 00000000000000FF.
    char text[40];
    std::snprintf(text, sizeof text, "ID_%016llX%016llX",
                  static_cast<unsigned long long>(name.first),
                  static_cast<unsigned long long>(name.second));
    return text;
}

// The value of a name of that form; only those can be taken by the names we make.
std::optional<PictureName> name_value(std::string_view name) {
    // The length is checked first, so the halves read below, 16 digits each from offsets 3 and 19,
    // end exactly at 35.
    if (name.size() != 35 || (name.substr(0, 3) != "ID_" && name.substr(0, 3) != "id_")) {
        return std::nullopt;
    }
    const auto half = [&](std::size_t at) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        for (const char c : name.substr(at, 16)) {
            // Either case: a name that differs from ours only in case may be taken for it.
            const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (u < '0' || (u > '9' && u < 'A') || u > 'F') {
                return std::nullopt;
            }
            // Each digit moves the value up by four bits, so 16 digits just fill 64 bits without
            // overflow. The digits 1F give 1 * 16 + 15 = 31.
            value = value * 16 + static_cast<std::uint64_t>(u <= '9' ? u - '0' : u - 'A' + 10);
        }
        return value;
    };
    const auto high = half(3);
    const auto low = half(19);
    if (!high || !low) {
        return std::nullopt;
    }
    return PictureName{*high, *low};
}

// Names are made from the picture's media and text, so that a result does not depend on the run.
PictureName picture_name(const std::string& media, const std::string& alt_text,
                         std::uint64_t attempt) {
    // The attempt is part of the seed, so a clash leads to another name, while the same media,
    // text and attempt give the same name on every run.
    std::string seed = media + '\n' + alt_text;
    seed += std::to_string(attempt);
    return {fnv1a(0xcbf29ce484222325ull, seed), fnv1a(0x84222325cbf29ce4ull, seed)};
}

// The cell-image part as stored: its prefixes, the highest object id, the names of its pictures,
// and the relationship ids it names.
struct CellImagesScan : PartScan {
    std::uint32_t highest_id = 0;
    std::vector<PictureName> names;  // sorted once the scan is done
    std::uint64_t highest_rel = 0;

    void on_start(const PartTag& tag) override {
        // Expat passes names and values in turn, ended by a null, hence the step of two.
        // Relationship attributes are looked at on every element, not only on those that describe
        // a picture.
        for (std::size_t i = 0; tag.attributes[i]; i += 2) {
            const ExpatName name = split_name(tag.attributes[i]);
            if (is_relationship_namespace(name.uri)) {
                highest_rel = std::max(highest_rel, relationship_number(tag.attributes[i + 1]));
            }
        }
        if (tag.local != "cNvPr") {
            return;
        }
        if (const char* id = find_attribute(tag.attributes, "id")) {
            // An id that does not parse counts as 0 and leaves the highest as it was. The cap
            // leaves room for the + 1 in plan_cell_images, which would otherwise wrap to 0.
            const std::uint64_t value = parse_number(id).value_or(0);
            highest_id = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                std::max<std::uint64_t>(highest_id, value), UINT32_MAX - 1));
        }
        if (const char* name = find_attribute(tag.attributes, "name")) {
            if (const auto value = name_value(name)) {
                names.push_back(*value);
            }
        }
    }
    void on_end(std::string_view, std::uint64_t, std::uint64_t, int) override {}
};

// The names the sheets' formulas give DISPIMG: a new picture takes none of them, or a cell naming
// a picture the part lacks would come to show it.
void add_names_in_formulas(const BookState& book, std::vector<PictureName>& names) {
    constexpr std::string_view CALL = "DISPIMG(";
    for (const SheetState* sheet : book.states) {
        for (const StoredCell& cell : sheet->scan.cells) {
            if (cell.kind != CellKind::Formula) {
                continue;
            }
            const std::string_view formula = stored_text(sheet->scan.texts, cell.at);
            // The search resumes one character after each hit, so a formula with several calls
            // yields all their names.
            for (auto at = formula.find(CALL); at != std::string_view::npos;
                 at = formula.find(CALL, at + 1)) {
                std::size_t begin = at + CALL.size();
                while (begin < formula.size() && formula[begin] == ' ') {
                    ++begin;
                }
                if (begin < formula.size() && formula[begin] == '"') {
                    // substr stops at the end of the formula, and name_value then rejects the
                    // short piece by its length, so a call that is cut off adds nothing.
                    if (const auto name = name_value(formula.substr(begin + 1, 35))) {
                        names.push_back(*name);
                    }
                }
            }
        }
    }
}

std::pair<PartSource, CellImagesScan> scan_cell_images(const BookState& book,
                                                       const InCellPart& part) {
    // This empty root binds the prefixes that the new markup uses, so a part that is not stored
    // yet goes through the same scan as a stored one. Its namespaces are the non-strict ones,
    // which matches the false passed to drawing_prefixes below.
    const std::string fallback =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<etc:cellImages xmlns:xdr=\"" +
        std::string(DRAWING_NS) + "\" xmlns:r=\"" + std::string(RELATIONSHIPS_NS) +
        "\" xmlns:a=\"" + std::string(DRAWINGML_NS) + "\" xmlns:etc=\"" +
        std::string(CELL_IMAGES_NS) + "\"></etc:cellImages>";
    auto scanned = scan_stored<CellImagesScan>(book, part.name, part.stored, fallback);
    std::sort(scanned.second.names.begin(), scanned.second.names.end());
    return scanned;
}

}  // namespace

// The stored formula has no leading equals sign and carries the _xlfn. prefix, while the cached
// value below is the text with the sign and without the prefix. Names from name_text hold only
// letters, digits and an underscore, so they need no escaping here.
std::string dispimg_formula(const std::string& name) { return "_xlfn.DISPIMG(\"" + name + "\",1)"; }

std::string dispimg_value(const std::string& name) { return "=DISPIMG(\"" + name + "\",1)"; }

void check_cell_images(const BookState& book) {
    SavePlan plan;  // thrown away: only what is stored is read
    scan_cell_images(book, find_or_create_part(book, plan, CELL_IMAGES_REL_TYPE, "xl/cellimages"));
}

void plan_cell_images(const BookState& book, SavePlan& plan,
                      const std::vector<InCellPicture>& pictures) {
    // Returns before the part is looked up or created, so a save without such pictures plans
    // nothing for it.
    if (pictures.empty()) {
        return;
    }
    const Package& package = *book.package;
    const InCellPart part = find_or_create_part(book, plan, CELL_IMAGES_REL_TYPE, "xl/cellimages");
    auto [source, scan] = scan_cell_images(book, part);
    add_names_in_formulas(book, scan.names);
    // The names from formulas were appended behind the sorted ones, and binary_search below needs
    // the whole list in order.
    std::sort(scan.names.begin(), scan.names.end());
    // Ids the part names without a relationship are never given to a new one.
    RelationshipsPart rels =
        part.stored ? read_relationships(package, part.name) : RelationshipsPart{};
    reserve_relationship_ids(rels, scan.highest_rel);
    const InCellIndex index = index_in_cell_pictures(std::move(rels), part.name, pictures);

    const DrawingPrefixes prefixes = drawing_prefixes(scan.root_declarations, false);
    // Written directly before the element's local name, so it has to bring its own colon or be
    // empty.
    const std::string& etc = scan.root_prefix;
    std::uint32_t id = scan.highest_id + 1;
    std::set<PictureName> taken;  // names given here
    std::vector<std::string> names;
    std::string elements;
    for (const InCellEntry& entry : index.entries) {
        const PictureEdit& picture = *entry.picture;
        PictureName name;
        // Tries attempts 0, 1, 2 and so on until the name is free both in the scanned list and
        // among those given in this loop. Without the second test, two entries with equal media
        // and alternative text would get the same name.
        for (std::uint64_t attempt = 0;; ++attempt) {
            name = picture_name(*entry.media, picture.alt_text, attempt);
            if (!std::binary_search(scan.names.begin(), scan.names.end(), name) &&
                taken.count(name) == 0) {
                break;
            }
        }
        taken.insert(name);
        PictureMarkup pic;
        pic.id = id++;
        pic.name = name_text(name);
        pic.descr = sanitize_text(picture.alt_text);
        pic.rel_id = index.rel_ids[entry.rel];
        pic.width_px = picture.width_px;
        pic.height_px = picture.height_px;
        // Declarations for namespaces the root does not bind go on the outermost new element, so
        // they also cover the picture inside it.
        elements += "<" + etc + "cellImage" + prefixes.declarations + ">" +
                    picture_markup(pic, prefixes) + "</" + etc + "cellImage>";
        // Moved only after the markup has used it. The list runs parallel to index.entries, which
        // lets the callback below find a name by its entry number.
        names.push_back(std::move(pic.name));
    }
    std::vector<Splice> splices;
    append_to(splices, scan.root, std::move(elements));
    put_spliced(package, plan, part.name, source, std::move(splices), CELL_IMAGES_CONTENT_TYPE);
    finish_in_cell(package, plan, part.name, index, pictures, [&](std::size_t entry) {
        const std::string& name = names[entry];
        // The type "str" marks the cell's value as a string produced by a formula.
        return CellValue{"str", {}, dispimg_formula(name), dispimg_value(name)};
    });
}

}  // namespace xlsx::detail
