/*
 * Adds in-cell pictures to the parts of a workbook that hold its rich values, by splicing markup
 * into what is stored instead of rewriting it. Each part is streamed once through a scan that
 * keeps counts, insertion offsets and the highest numbers named. number_rich_values turns those
 * figures into the first free number of each list, and the markup builders write entries that
 * point at one another by these numbers. plan_rich_values runs the whole sequence and hands the
 * result to the SavePlan. check_rich_values goes through the same locating, scanning and numbering
 * with a plan it discards, so it throws for the same damage before anything is written.
 */
#include "xlsx/rich_values.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/text.h"
#include "xlsx/format.h"
#include "xlsx/in_cell_index.h"
#include "xlsx/relationships.h"
#include "xlsx/save_plan.h"
#include "xlsx/stored_part.h"
#include "xlsx/types.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

namespace {

constexpr std::string_view DECLARATION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view RICH_VALUE = "XLRICHVALUE";
// Where a picture placed in its cell comes from, as Excel records it.
constexpr std::string_view CALC_ORIGIN_PLACED = "5";

// Gives a bare root element for a part the workbook does not hold, so that scanning and splicing
// run the same way over new and stored parts. `declarations` is pasted straight after the root
// name and must bring its own leading space.
std::string empty_part(std::string_view root, const std::string& declarations) {
    return std::string(DECLARATION) + "<" + std::string(root) + declarations + "></" +
           std::string(root) + ">";
}

// A missing attribute and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string attribute(const char** attributes, std::string_view name) {
    const char* value = find_attribute(attributes, name);
    return value ? value : "";
}

// A missing or unreadable number counts as 0. An rc without v therefore names block 0, and past()
// turns that into 1, which asks for at least one block to exist.
std::uint64_t number_of(const char** attributes, std::string_view name) {
    const char* value = find_attribute(attributes, name);
    return value ? parse_number(value).value_or(0) : 0;
}

// One past `number`, kept from wrapping.
std::uint64_t past(std::uint64_t number) { return number == UINT64_MAX ? number : number + 1; }

// --- the four parts as stored ---------------------------------------------------------------

[[noreturn]] void too_many(std::string_view what, const std::string& part) {
    throw Error("the workbook is refused: its part " + part + " holds more than " +
                std::to_string(MAX_RICH_KINDS) + " " + std::string(what) +
                ", beyond any real workbook");
}

// The metadata part: the XLRICHVALUE type, its future-metadata blocks, the value-metadata blocks,
// and every number its records name.
struct MetadataScan : PartScan {
    // The depth-2 section being read. Earlier covers metadataStrings and mdxMetadata, and Future a
    // futureMetadata other than the one kept for XLRICHVALUE. Both are told apart from None
    // because a new futureMetadata has to be placed after them.
    enum class In { None, Types, Earlier, Future, RichFuture, Values };
    In in = In::None;
    Section types;
    std::uint64_t type_count = 0;
    std::uint64_t rich_type = 0;      // 1-based position of XLRICHVALUE, 0 when none
    Section future;                   // the XLRICHVALUE future metadata
    std::uint64_t after_earlier = 0;  // where the sections that come before a new future one end
    Section values;
    std::uint64_t extensions = 0;  // where the root's extLst begins, 0 when none
    std::map<std::uint64_t, std::uint64_t> named_blocks;  // record type -> one past its highest v
    std::uint64_t named_values = 0;                       // one past the highest rich value named

    void on_start(const PartTag& tag) override {
        if (tag.depth == 2) {
            in = In::None;
            // `found` keeps the first metadataTypes as the one appended to, because the offsets of
            // a Section describe a single element.
            if (tag.local == "metadataTypes" && !types.found) {
                types.open(tag);
                in = In::Types;
            } else if (tag.local == "metadataStrings" || tag.local == "mdxMetadata") {
                in = In::Earlier;
            } else if (tag.local == "futureMetadata") {
                in = In::Future;
                if (!future.found && attribute(tag.attributes, "name") == RICH_VALUE) {
                    future.open(tag);
                    in = In::RichFuture;
                }
            } else if (tag.local == "valueMetadata" && !values.found) {
                values.open(tag);
                in = In::Values;
            } else if (tag.local == "extLst" && !extensions) {
                // 0 can stand for none here, since a child of the root cannot begin at the first
                // byte of the part.
                extensions = tag.begin;
            }
        } else if (tag.depth == 3) {
            if (in == In::Types && tag.local == "metadataType") {
                ++type_count;
                // Records refer to a type by its 1-based position among all metadataType elements,
                // so the others are counted too: with XLRICHVALUE in third place, rich_type is 3.
                if (!rich_type && attribute(tag.attributes, "name") == RICH_VALUE) {
                    rich_type = type_count;
                }
            } else if (in == In::RichFuture && tag.local == "bk") {
                ++future.children;
            } else if (in == In::Values && tag.local == "bk") {
                ++values.children;
            }
        }
        // Tested at whatever depth, outside the section logic, so that records in cell metadata
        // count as well as those in value metadata. An rc with t="1" v="4" raises named_blocks[1]
        // to 5, the number of blocks type 1 must have for that reference to resolve.
        if (tag.local == "rc") {
            std::uint64_t& named = named_blocks[number_of(tag.attributes, "t")];
            named = std::max(named, past(number_of(tag.attributes, "v")));
            if (named_blocks.size() > MAX_RICH_KINDS) {
                too_many("metadata record types", part);
            }
        } else if (tag.local == "rvb") {
            // An rvb with i="7" raises this to 8: eight rich values must exist before a new one
            // may be added, or the new one could become the target of an old reference.
            named_values = std::max(named_values, past(number_of(tag.attributes, "i")));
        }
    }

    void on_end(std::string_view, std::uint64_t close, std::uint64_t after, int depth) override {
        if (depth != 2) {
            return;
        }
        // The sections that come before value metadata push after_earlier forward as they end.
        // Values leaves it alone, because a new futureMetadata must go in front of valueMetadata.
        // Only depth-2 ends get here, so nested elements do not reset `in`.
        switch (in) {
            case In::Types:
                types.close = close;
                after_earlier = std::max(after_earlier, after);
                break;
            case In::RichFuture:
                future.close = close;
                after_earlier = std::max(after_earlier, after);
                break;
            case In::Earlier:
            case In::Future:
                after_earlier = std::max(after_earlier, after);
                break;
            case In::Values:
                values.close = close;
                break;
            case In::None:
                break;
        }
        in = In::None;
    }
};

// The structures part: the structure our values use, and the positions of the keys through
// which each structure's values name relationships.
struct StructureScan : PartScan {
    // Goes up at the end of each s, so while a structure is being read it is also that structure's
    // 0-based index, which is how rel_keys and local_image use it.
    std::uint64_t count = 0;
    std::optional<std::uint64_t> local_image;  // the first _localImage with a Text key
    std::map<std::uint64_t, std::vector<std::uint32_t>> rel_keys;  // structure -> key positions
    bool is_local_image = false;
    std::uint32_t keys = 0;
    bool keys_match = true;

    void on_start(const PartTag& tag) override {
        if (tag.depth == 2 && tag.local == "s") {
            is_local_image = attribute(tag.attributes, "t") == "_localImage";
            keys = 0;
            keys_match = true;
        } else if (tag.depth == 3 && tag.local == "k") {
            // The exact keys, in order, that rich_value fills in. A stored structure with the same
            // name but other keys is not reused, as the values written for it would not line up
            // with its keys.
            static constexpr std::pair<std::string_view, std::string_view> KEYS[] = {
                {"_rvRel:LocalImageIdentifier", "i"}, {"CalcOrigin", "i"}, {"Text", "s"}};
            const std::string name = attribute(tag.attributes, "n");
            // The bound is tested first, so KEYS is not indexed past its end; a fourth key clears
            // keys_match instead.
            if (keys >= std::size(KEYS) || name != KEYS[keys].first ||
                attribute(tag.attributes, "t") != KEYS[keys].second) {
                keys_match = false;
            }
            // A prefix test: rfind from position 0 can match only at the start. Keys of every
            // structure are recorded, not just those of _localImage, because other kinds of rich
            // value can name relationships too.
            if (name.rfind("_rvRel:", 0) == 0) {
                rel_keys[count].push_back(keys);
                if (rel_keys.size() > MAX_RICH_KINDS) {
                    too_many("rich value structures", part);
                }
            }
            ++keys;
        }
    }

    void on_end(std::string_view local, std::uint64_t, std::uint64_t, int depth) override {
        if (depth == 2 && local == "s") {
            // The count is needed besides keys_match, which stays true for a structure that stops
            // after one or two correct keys.
            if (!local_image && is_local_image && keys_match && keys == 3) {
                local_image = count;
            }
            ++count;
        }
    }
};

// The rich values: how many there are, and the relationships their values name.
struct ValueScan : PartScan {
    // Must be set before the scan starts and point to a finished StructureScan, because on_start
    // looks up each value's structure in it.
    const StructureScan* structures = nullptr;
    std::uint64_t count = 0;
    std::uint64_t named_rels = 0;  // one past the highest relationship named
    const std::vector<std::uint32_t>* rel_keys = nullptr;  // of the current value's structure
    std::uint32_t position = 0;
    bool capture = false;
    std::string text;

    void on_start(const PartTag& tag) override {
        if (tag.depth == 2 && tag.local == "rv") {
            const auto it = structures->rel_keys.find(number_of(tag.attributes, "s"));
            // A structure without relationship keys leaves this null, so the v elements of its
            // values are not captured. The pointer leads into the map of the StructureScan, which
            // must not change while the values stream.
            rel_keys = it != structures->rel_keys.end() ? &it->second : nullptr;
            position = 0;
        } else if (tag.depth == 3 && tag.local == "v" && rel_keys) {
            // Values match keys by position alone. If the structure has its relationship key at
            // position 0, the first v of the rv is captured and the others are skipped.
            capture = std::find(rel_keys->begin(), rel_keys->end(), position) != rel_keys->end();
            text.clear();
        }
    }

    void on_text(std::string_view chunk) override {
        // Text can arrive in several pieces, so they are joined. No further piece is added once 64
        // characters are held, which leaves ample room for a 64-bit number and stops a long text
        // from piling up in memory.
        if (capture && text.size() < 64) {
            text += chunk;
        }
    }

    void on_end(std::string_view local, std::uint64_t, std::uint64_t, int depth) override {
        if (depth == 2 && local == "rv") {
            ++count;
            rel_keys = nullptr;
        } else if (depth == 3 && local == "v") {
            if (capture) {
                // Text that is not a number names no relationship and is passed over, unlike a
                // missing attribute, which number_of reads as 0.
                if (const auto rel = parse_number(text)) {
                    named_rels = std::max(named_rels, past(*rel));
                }
            }
            capture = false;
            // Moves on for uncaptured entries too, since key positions count every v of the value.
            ++position;
        }
    }
};

// The relationships the values name by position, and the ids they name.
struct RelationScan : PartScan {
    std::uint64_t count = 0;
    std::uint64_t highest_id = 0;  // the highest "rIdN" named

    void on_start(const PartTag& tag) override {
        if (tag.depth == 2 && tag.local == "rel") {
            if (const char* id = find_rel_id(tag.attributes)) {
                // relationship_number gives 0 for ids of another form, so those leave the maximum
                // as it is. plan_rich_values reserves numbers up to this one before it takes a new
                // id.
                highest_id = std::max(highest_id, relationship_number(id));
            }
        }
    }
    void on_end(std::string_view local, std::uint64_t, std::uint64_t, int depth) override {
        if (depth == 2 && local == "rel") {
            ++count;
        }
    }
};

struct RichParts {
    InCellPart metadata, values, structures, relations, types;
};

// Each scan is kept with the source it was read from, because the offsets in the scan mean
// something only for that source; put_spliced later gets the splices and the source together.
struct RichScans {
    std::pair<PartSource, MetadataScan> metadata;
    std::pair<PartSource, StructureScan> structures;
    std::pair<PartSource, ValueScan> values;
    std::pair<PartSource, RelationScan> relations;
};

template <class Scan>
std::pair<PartSource, Scan> scan_rich(const BookState& book, const InCellPart& part,
                                      const std::string& fallback, const Scan& prototype = {}) {
    return scan_stored<Scan>(book, part.name, part.stored, fallback, prototype);
}

// Scans the four parts whose contents are numbered. The types part is left out, as it is either
// kept as stored or written whole.
RichScans scan_rich_parts(const BookState& book, const RichParts& parts) {
    const std::string main_ns = escape_xml(MAIN_NS);
    const std::string rd = escape_xml(RICH_DATA_NS);
    RichScans scans;
    scans.metadata = scan_rich<MetadataScan>(
        book, parts.metadata,
        empty_part("metadata", " xmlns=\"" + main_ns + "\" xmlns:xlrd=\"" + rd + "\""));
    scans.structures = scan_rich<StructureScan>(
        book, parts.structures, empty_part("rvStructures", " xmlns=\"" + rd + "\" count=\"0\""));
    ValueScan values;
    // The structures must be scanned before the values, whose reading depends on rel_keys. The
    // pointer leads into the local `scans` and is used only by ValueScan::on_start, so it has
    // served its purpose once the values are scanned.
    values.structures = &scans.structures.second;
    scans.values = scan_rich<ValueScan>(
        book, parts.values, empty_part("rvData", " xmlns=\"" + rd + "\" count=\"0\""), values);
    scans.relations = scan_rich<RelationScan>(
        book, parts.relations,
        empty_part("richValueRels", " xmlns=\"" + escape_xml(RICH_VALUE_REL_NS) + "\" xmlns:r=\"" +
                                        escape_xml(RELATIONSHIPS_NS) + "\""));
    return scans;
}

// --- numbering ------------------------------------------------------------------------------

// Where the new entries of each list begin, after the placeholders that keep every number a
// workbook names but does not hold from coming to name a new picture.
struct RichNumbers {
    std::uint64_t rich_type = 0;  // 1-based
    bool new_type = false;
    std::uint64_t value_blocks = 0;  // placeholders, then new ones from here (0-based)
    std::uint64_t value_placeholders = 0;
    std::uint64_t future_blocks = 0;
    std::uint64_t future_placeholders = 0;
    std::uint64_t values = 0;
    std::uint64_t rich_value_placeholders = 0;
    std::uint64_t rels = 0;
    std::uint64_t rel_placeholders = 0;
};

// Tells how many filler entries a list needs so that its length reaches `named`, which is one past
// the highest 0-based number in use. With 3 held and 5 named the answer is 2, and new entries
// start at 5.
std::uint64_t placeholders(std::uint64_t held, std::uint64_t named, std::string_view what,
                           const std::string& part) {
    if (named <= held) {
        return 0;
    }
    // The subtraction cannot wrap, as named exceeds held here. The limit keeps one absurd number
    // in a damaged file from making the save write a huge run of fillers.
    if (named - held > MAX_PLACEHOLDERS) {
        throw Error("the workbook is damaged: it names " + std::to_string(named) + " " +
                    std::string(what) + " in " + part + ", which holds only " +
                    std::to_string(held));
    }
    return named - held;
}

// A cell's vm counts from 1, so the highest one found equals the number of blocks that must exist
// and is used as it is, without past().
std::uint64_t highest_value_metadata(const BookState& book) {
    std::uint64_t highest = 0;
    for (const SheetState* sheet : book.states) {
        highest = std::max(highest, sheet->scan.highest_value_metadata);
    }
    return highest;
}

RichNumbers number_rich_values(const BookState& book, const RichParts& parts,
                               const RichScans& scans) {
    const MetadataScan& metadata = scans.metadata.second;
    RichNumbers n;
    n.new_type = metadata.rich_type == 0;
    // A missing type will be appended last, so it takes the position after those held: with two
    // types stored it becomes number 3.
    n.rich_type = n.new_type ? metadata.type_count + 1 : metadata.rich_type;
    n.value_placeholders = placeholders(metadata.values.children, highest_value_metadata(book),
                                        "value metadata blocks", parts.metadata.name);
    n.value_blocks = metadata.values.children + n.value_placeholders;
    // Looked up by the number the type will have, even when it is new. If one type is stored and a
    // stray record says t="2" v="0", the new type becomes 2 and that record would suddenly
    // resolve, so one placeholder block takes its place.
    const auto named = metadata.named_blocks.find(n.rich_type);
    n.future_placeholders = placeholders(metadata.future.children,
                                         named != metadata.named_blocks.end() ? named->second : 0,
                                         "rich value blocks", parts.metadata.name);
    n.future_blocks = metadata.future.children + n.future_placeholders;
    // References to rich values are gathered from the metadata part, while the values themselves
    // are counted in their own part; relationships below are likewise named in one part and held
    // in another.
    n.rich_value_placeholders = placeholders(scans.values.second.count, metadata.named_values,
                                             "rich values", parts.values.name);
    n.values = scans.values.second.count + n.rich_value_placeholders;
    n.rel_placeholders = placeholders(scans.relations.second.count, scans.values.second.named_rels,
                                      "rich value relationships", parts.relations.name);
    n.rels = scans.relations.second.count + n.rel_placeholders;
    return n;
}

// --- the markup added -----------------------------------------------------------------------

std::string future_block(const std::string& m, const std::string& rd, std::uint64_t value) {
    // `m` and `rd` are prefixes that already end in a colon, or are empty for a default namespace,
    // which is why they are set directly against the element names.
    return "<" + m + "bk><" + m + "extLst><" + m + "ext uri=\"" +
           std::string(RICH_VALUE_BLOCK_URI) + "\"><" + rd + "rvb i=\"" + std::to_string(value) +
           "\"/></" + m + "ext></" + m + "extLst></" + m + "bk>";
}

std::string value_block(const std::string& m, std::uint64_t type, std::uint64_t block) {
    return "<" + m + "bk><" + m + "rc t=\"" + std::to_string(type) + "\" v=\"" +
           std::to_string(block) + "\"/></" + m + "bk>";
}

// Writes the entries in the key order of the _localImage structure: relationship position, origin,
// text. The text is sanitized before it is escaped, so that the markup characters added by
// escaping are not themselves altered.
std::string rich_value(const std::string& v, std::uint64_t structure, std::uint64_t rel,
                       const std::string& alt_text) {
    // Every value has as many entries as its structure has keys: the text too, even empty.
    return "<" + v + "rv s=\"" + std::to_string(structure) + "\"><" + v + "v>" +
           std::to_string(rel) + "</" + v + "v><" + v + "v>" + std::string(CALC_ORIGIN_PLACED) +
           "</" + v + "v><" + v + "v>" + escape_xml(sanitize_text(alt_text)) + "</" + v + "v></" +
           v + "rv>";
}

std::string count_of(std::uint64_t count) { return std::to_string(count); }

// Appends `blocks` to a section of the metadata and sets its count, or adds the section (named
// `name`, with `attributes`) at `at` when the part has none.
void append_blocks(std::vector<Splice>& splices, const Section& section, std::uint64_t at,
                   const std::string& name, const std::string& attributes, std::string blocks,
                   std::uint64_t count) {
    if (section.found) {
        append_to(splices, section, std::move(blocks), {{"count", count_of(count)}});
        return;
    }
    // Both ends of the splice are the same offset, so it inserts and replaces nothing.
    splices.push_back({at, at,
                       "<" + name + attributes + " count=\"" + count_of(count) + "\">" + blocks +
                           "</" + name + ">"});
}

// The metadata part: the type when it is missing, then the future-metadata blocks (placeholders
// naming the first rich value past all, then one per new value), then the value-metadata blocks.
std::vector<Splice> metadata_splices(const MetadataScan& scan, const RichNumbers& n,
                                     std::uint64_t new_values) {
    const std::string& m = scan.root_prefix;
    std::vector<std::pair<std::string, std::string>> declare;
    const std::string rd = bound_prefix(scan, RICH_DATA_NS, "xlrd", declare);
    std::vector<Splice> splices;
    // Adds no content, only the namespace declarations that bound_prefix left in `declare`, which
    // the rvb elements below rely on.
    append_to(splices, scan.root, {}, declare);

    if (n.new_type) {
        // The flags Excel writes for this type: how its values behave when copied, moved or
        // cleared.
        std::string type =
            "<" + m + "metadataType name=\"XLRICHVALUE\" minSupportedVersion=\"120000\"";
        for (const char* flag :
             {"copy", "pasteAll", "pasteValues", "merge", "splitFirst", "rowColShift",
              "clearFormats", "clearComments", "assign", "coerce"}) {
            type += std::string(" ") + flag + "=\"1\"";
        }
        type += "/>";
        // The new type is the last one, so its 1-based number is also the new count of the list.
        if (scan.types.found) {
            append_to(splices, scan.types, type, {{"count", count_of(n.rich_type)}});
        } else {
            // Types go first in the root. This splice is pushed ahead of the futureMetadata one
            // because both fall on root.end when the part holds neither section nor anything else
            // that precedes them.
            splices.push_back(
                {scan.root.end, scan.root.end,
                 "<" + m + "metadataTypes count=\"1\">" + type + "</" + m + "metadataTypes>"});
        }
    }

    // With 5 as the first new number and two new values, those are 5 and 6, and the placeholders
    // name 7, which nothing holds.
    const std::uint64_t values_after = n.values + new_values;  // names no value
    std::string future;
    for (std::uint64_t i = 0; i < n.future_placeholders; ++i) {
        future += future_block(m, rd, values_after);
    }
    for (std::uint64_t i = 0; i < new_values; ++i) {
        // The new blocks follow the order of the new values, so block future_blocks + i leads to
        // rich value n.values + i.
        future += future_block(m, rd, n.values + i);
    }
    // The fallback to root.end applies when no earlier section was seen, which puts the new
    // section directly after the root's start tag.
    append_blocks(splices, scan.future, scan.after_earlier ? scan.after_earlier : scan.root.end,
                  m + "futureMetadata", " name=\"XLRICHVALUE\"", std::move(future),
                  n.future_blocks + new_values);

    const std::uint64_t blocks_after = n.future_blocks + new_values;  // names no block
    std::string values;
    for (std::uint64_t i = 0; i < n.value_placeholders; ++i) {
        values += value_block(m, n.rich_type, blocks_after);
    }
    for (std::uint64_t i = 0; i < new_values; ++i) {
        // Completes the chain for entry i: value block value_blocks + i names future block
        // future_blocks + i, which names rich value n.values + i. The three lists must be filled
        // in the same order, or cells would show one another's pictures.
        values += value_block(m, n.rich_type, n.future_blocks + i);
    }
    // A new valueMetadata goes in front of the root's extLst, which has to stay last, or at the
    // end of the root when there is none.
    append_blocks(splices, scan.values, scan.extensions ? scan.extensions : scan.root.close,
                  m + "valueMetadata", "", std::move(values), n.value_blocks + new_values);
    return splices;
}

// The structure our values use: the stored one, or one appended.
std::uint64_t local_image_structure(const StructureScan& scan, std::vector<Splice>& splices) {
    if (scan.local_image) {
        return *scan.local_image;
    }
    const std::string& p = scan.root_prefix;
    std::string structure = "<" + p + "s t=\"_localImage\">";
    // Must list the same keys, types and order as KEYS in StructureScan, so that the next save
    // recognizes this structure and reuses it, and as the entries rich_value writes.
    for (const auto& [name, type] :
         {std::pair{"_rvRel:LocalImageIdentifier", "i"}, {"CalcOrigin", "i"}, {"Text", "s"}}) {
        structure += "<" + p + "k n=\"" + name + "\" t=\"" + type + "\"/>";
    }
    structure += "</" + p + "s>";
    append_to(splices, scan.root, std::move(structure), {{"count", count_of(scan.count + 1)}});
    // Structures are numbered from 0, so the count before the append is the index of the new one.
    return scan.count;
}

RichParts locate_rich_parts(const BookState& book, SavePlan& plan) {
    RichParts parts;
    parts.metadata = find_or_create_part(book, plan, METADATA_REL_TYPE, "xl/metadata");
    parts.values = find_or_create_part(book, plan, RICH_VALUE_REL_TYPE, "xl/richData/rdrichvalue");
    parts.structures = find_or_create_part(book, plan, RICH_STRUCTURE_REL_TYPE,
                                           "xl/richData/rdrichvaluestructure");
    parts.relations =
        find_or_create_part(book, plan, RICH_RELS_REL_TYPE, "xl/richData/richValueRel");
    parts.types =
        find_or_create_part(book, plan, RICH_TYPES_REL_TYPE, "xl/richData/rdRichValueTypes");
    // Each part is appended to in its own way: one part related as two cannot be both.
    std::set<std::string> names;
    for (const InCellPart* part :
         {&parts.metadata, &parts.values, &parts.structures, &parts.relations, &parts.types}) {
        // Names are compared in lower case because part names in a package differ by more than
        // case; two spellings of one name would otherwise pass as two parts.
        if (!names.insert(core::ascii_lower(part->name)).second) {
            throw Error("the workbook is damaged: its part " + part->name +
                        " is related as two of the rich-data parts");
        }
    }
    return parts;
}

}  // namespace

// Nothing is returned: the outcome is whether locating, scanning or numbering throws. Parts that
// are not stored are scanned as empty ones, so a workbook without rich values goes through the
// same steps.
void check_rich_values(const BookState& book) {
    SavePlan plan;  // thrown away: only what is stored is read
    const RichParts parts = locate_rich_parts(book, plan);
    number_rich_values(book, parts, scan_rich_parts(book, parts));
}

void plan_rich_values(const BookState& book, SavePlan& plan,
                      const std::vector<InCellPicture>& pictures) {
    // Has to come before locate_rich_parts, which may create parts in the plan; a save without
    // in-cell pictures must not gain them.
    if (pictures.empty()) {
        return;
    }
    const Package& package = *book.package;
    const RichParts parts = locate_rich_parts(book, plan);
    const RichScans scans = scan_rich_parts(book, parts);
    const RichNumbers n = number_rich_values(book, parts, scans);

    // Ids the relations part names without a relationship, and those of the placeholders, are
    // never given to a new relationship.
    RelationshipsPart rels = parts.relations.stored
                                 ? read_relationships(package, parts.relations.name)
                                 : RelationshipsPart{};
    // Must run before the first new_relationship_id call. If the relations part names rId9 and no
    // relationship has that id, new ids start no lower than rId10, and the old reference still
    // leads nowhere.
    reserve_relationship_ids(rels, scans.relations.second.highest_id);
    std::vector<std::string> placeholder_ids;
    // These ids are taken but get no relationship, so a rel element that uses one is a dangling
    // entry which merely fills its position.
    for (std::uint64_t i = 0; i < n.rel_placeholders; ++i) {
        placeholder_ids.push_back(new_relationship_id(rels));
    }
    // `rels` is given up here, so the placeholder ids have to be taken before this call; the ids
    // it marks as used go along with it.
    const InCellIndex index =
        index_in_cell_pictures(std::move(rels), parts.relations.name, pictures);

    const RelationScan& relations = scans.relations.second;
    std::vector<std::pair<std::string, std::string>> declare;
    const std::string r = bound_prefix(relations, RELATIONSHIPS_NS, "r", declare);
    std::string rel_markup;
    // Placeholders are written first, because n.rels, the position of the first new relationship,
    // already counts them.
    for (const std::string& id : placeholder_ids) {
        rel_markup += "<" + relations.root_prefix + "rel " + r + "id=\"" + id + "\"/>";
    }
    for (const std::string& id : index.rel_ids) {
        rel_markup += "<" + relations.root_prefix + "rel " + r + "id=\"" + escape_xml(id) + "\"/>";
    }
    std::vector<Splice> rel_splices;
    // Unlike the structures and values roots, this one gets no count attribute, only the markup
    // and the namespace declarations it may need.
    append_to(rel_splices, relations.root, std::move(rel_markup), declare);

    std::vector<Splice> structure_splices;
    const std::uint64_t structure =
        local_image_structure(scans.structures.second, structure_splices);

    const ValueScan& values = scans.values.second;
    // Placeholder values need a relationship number too. With n.rels at 3 and two new
    // relationships at 3 and 4, they are given 5, so they lead to no picture.
    const std::uint64_t rels_after = n.rels + index.rel_ids.size();  // names no relationship
    std::string value_markup;
    for (std::uint64_t i = 0; i < n.rich_value_placeholders; ++i) {
        value_markup += rich_value(values.root_prefix, structure, rels_after, {});
    }
    for (const InCellEntry& entry : index.entries) {
        // entry.rel is a position within index.rel_ids, so adding n.rels makes it a position in
        // the whole part: entry.rel 1 with n.rels 3 gives 4. Entries with the same rel share one
        // relationship but keep their own alternative text.
        value_markup +=
            rich_value(values.root_prefix, structure, n.rels + entry.rel, entry.picture->alt_text);
    }
    std::vector<Splice> value_splices;
    append_to(value_splices, values.root, std::move(value_markup),
              {{"count", count_of(n.values + index.entries.size())}});

    put_spliced(package, plan, parts.metadata.name, scans.metadata.first,
                metadata_splices(scans.metadata.second, n, index.entries.size()),
                METADATA_CONTENT_TYPE);
    put_spliced(package, plan, parts.values.name, scans.values.first, std::move(value_splices),
                RICH_VALUE_CONTENT_TYPE);
    put_spliced(package, plan, parts.structures.name, scans.structures.first,
                std::move(structure_splices), RICH_STRUCTURE_CONTENT_TYPE);
    put_spliced(package, plan, parts.relations.name, scans.relations.first, std::move(rel_splices),
                RICH_RELS_CONTENT_TYPE);
    // A stored types part is left as it is, since nothing in it is numbered or refers to the
    // values added.
    if (!parts.types.stored) {
        put_part(package, plan, parts.types.name, rich_value_types_part(), RICH_TYPES_CONTENT_TYPE);
    }
    finish_in_cell(package, plan, parts.relations.name, index, pictures, [&](std::size_t entry) {
        // The vm is 1-based while value_blocks is 0-based: with 4 blocks ahead, entry 0 gets vm 5.
        // The cell itself is stored as the error #VALUE!, and its picture is reached through the
        // vm.
        return CellValue{"e", std::to_string(n.value_blocks + entry + 1), {}, "#VALUE!"};
    });
}

std::string rich_value_types_part() {
    std::string xml(DECLARATION);
    xml += "<rvTypesInfo xmlns=\"" + std::string(RICH_DATA2_NS) +
           "\" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
           "mc:Ignorable=\"x\" xmlns:x=\"" +
           std::string(MAIN_NS) + "\"><global><keyFlags>";
    // _Self is kept apart from the keys in the loop because it carries a second flag,
    // ExcludeFromFile.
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
