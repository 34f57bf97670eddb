/*
 * Drives expat over one part of a workbook and rewrites the part's bytes at chosen offsets.
 * scan_part feeds the part through the expat callbacks, which turn parser events into PartTag
 * values and byte offsets for a PartScan handler. Callers turn the recorded sections into splices
 * with append_to, taking namespace prefixes from bound_prefix, and put_spliced sorts the splices
 * and enters the part in the save plan. The offsets count bytes of the content that was scanned,
 * so splices must be applied to that same content.
 */
#include "xlsx/stored_part.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_map>

#include "core/text.h"
#include "xlsx/edited_part_source.h"
#include "xlsx/format.h"
#include "xlsx/prefetch_reader.h"

namespace xlsx::detail {

namespace {

// The user data of one parse. `open` is the stack of elements not yet ended: its size gives the
// depth, and each entry keeps the offset after the start tag for the matching on_end.
struct Scanner : ParserOwner {
    explicit Scanner(const std::string& name, PartScan& handlers) : expat(name), scan(&handlers) {
        parser = &expat;
    }
    struct Open {
        std::string local;
        std::uint64_t start_end = 0;
        bool self_closing = false;
    };
    ExpatParser expat;
    PartScan* scan;
    std::vector<std::pair<std::string, std::string>> declarations;  // of the next element
    std::vector<Open> open;
};

// The pointer set in scan_part was made from a ParserOwner*, so it has to return to that type
// before it is cast down to Scanner.
Scanner& scanner_of(void* data) { return *static_cast<Scanner*>(static_cast<ParserOwner*>(data)); }

// expat reports an element's namespace declarations before its start tag, so they gather here
// until on_start hands them over and clears them. A null prefix means the default namespace and is
// stored as ""; "r" is stored as "r:".
void XMLCALL on_declaration(void* data, const char* prefix, const char* uri) {
    ExpatParser::guard(data, [&] {
        scanner_of(data).declarations.emplace_back(uri ? uri : "",
                                                   prefix ? std::string(prefix) + ":" : "");
    });
}

void XMLCALL on_start(void* data, const char* name, const char** attributes) {
    ExpatParser::guard(data, [&] {
        Scanner& s = scanner_of(data);
        const XML_Parser parser = s.expat.get();
        PartTag tag;
        tag.local = split_name(name).local;
        tag.attributes = attributes;
        tag.begin = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser));
        const auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(parser));
        tag.end = tag.begin + count;
        int offset = 0;
        int size = 0;
        // The raw start tag is cut out of expat's own buffer. It and the name are valid only
        // during this callback, so a handler must copy what it keeps, as Section::open does.
        const char* context = XML_GetInputContext(parser, &offset, &size);
        if (!context || offset < 0 ||
            static_cast<std::size_t>(offset) + count > static_cast<std::size_t>(size)) {
            throw Error("internal error: the start tag is not in the parser's buffer");
        }
        tag.raw = std::string_view(context + offset, count);
        // The last byte is the closing bracket, so a slash just before it marks an empty element.
        // A slash that ends an attribute value is followed by its quote and is not mistaken for
        // it.
        tag.self_closing = tag.raw.size() >= 2 && tag.raw[tag.raw.size() - 2] == '/';
        tag.depth = static_cast<int>(s.open.size()) + 1;
        tag.declarations = &s.declarations;
        PartScan& scan = *s.scan;
        if (tag.depth == 1) {
            // In UTF-16 the ASCII characters of a tag carry a zero byte, which UTF-8 markup cannot
            // hold, so looking at the root's tag is enough.
            if (tag.raw.find('\0') != std::string_view::npos) {
                throw Error("the workbook's part " + s.expat.part() +
                            " is stored as UTF-16 and cannot be edited");
            }
            scan.root.open(tag);
            scan.root_prefix = RawTag(tag.raw).prefix();
            scan.root_declarations = s.declarations;
        }
        scan.on_start(tag);
        s.open.push_back({std::string(tag.local), tag.end, tag.self_closing});
        s.declarations.clear();
    });
}

// Works out where an element ends from the entry on_start pushed. For a three-byte start tag at
// offset 0, one byte of text and a four-byte end tag, close is 4 and after is 8. A self-closing
// element has no end tag, so both are the offset after its start tag.
void XMLCALL on_end(void* data, const char*) {
    ExpatParser::guard(data, [&] {
        Scanner& s = scanner_of(data);
        const Scanner::Open open = std::move(s.open.back());
        s.open.pop_back();
        const XML_Parser parser = s.expat.get();
        std::uint64_t close = open.start_end;
        std::uint64_t after = open.start_end;
        if (!open.self_closing) {
            close = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser));
            after = close + static_cast<std::uint64_t>(XML_GetCurrentByteCount(parser));
        }
        const int depth = static_cast<int>(s.open.size()) + 1;
        if (depth == 1) {
            s.scan->root.close = close;
        }
        s.scan->on_end(open.local, close, after, depth);
    });
}

void XMLCALL on_text(void* data, const char* text, int length) {
    ExpatParser::guard(data, [&] {
        scanner_of(data).scan->on_text(std::string_view(text, static_cast<std::size_t>(length)));
    });
}

// Copies the original through, but for the splices.
class Splicer : public PartFilter {
  public:
    explicit Splicer(std::shared_ptr<const std::vector<Splice>> splices)
        : splices_(std::move(splices)) {}

    // Keeps its place in the original in position_ across calls, so a splice may start in one
    // chunk and end in a later one. With "abcdef" and a splice of "XY" over [2, 4), it copies
    // "ab", emits "XY", skips "cd" and copies "ef", giving "abXYef". The splices must be sorted by
    // begin and must not overlap.
    void feed(const char* data, std::size_t size, bool final, std::string& out) override {
        const std::vector<Splice>& splices = *splices_;
        std::size_t at = 0;
        while (true) {
            if (position_ < skip_end_) {
                const auto n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(size - at, skip_end_ - position_));
                at += n;
                position_ += n;
                if (at == size) {
                    break;
                }
                continue;
            }
            if (next_ < splices.size() && splices[next_].begin <= position_) {
                out += splices[next_].markup;
                skip_end_ = splices[next_].end;
                ++next_;
                continue;
            }
            if (at == size) {
                break;
            }
            const std::uint64_t limit = next_ < splices.size() ? splices[next_].begin : UINT64_MAX;
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - at, limit - position_));
            out.append(data + at, n);
            at += n;
            position_ += n;
        }
        // A replacement that runs to the last byte leaves the loop while skipping, so an insertion
        // at the very end is still waiting here.
        if (final) {
            for (; next_ < splices.size(); ++next_) {
                out += splices[next_].markup;
            }
        }
    }

  private:
    std::shared_ptr<const std::vector<Splice>> splices_;
    std::size_t next_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t skip_end_ = 0;
};

}  // namespace

void Section::open(const PartTag& tag) {
    found = true;
    raw = std::string(tag.raw);
    begin = tag.begin;
    end = tag.end;
    close = tag.end;
    self_closing = tag.self_closing;
}

void scan_part(const Package& package, const PartSource& source, const std::string& name,
               PartScan& scan) {
    scan.part = name;
    Scanner scanner(name, scan);
    const XML_Parser parser = scanner.expat.get();
    XML_SetUserData(parser, static_cast<ParserOwner*>(&scanner));
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetStartNamespaceDeclHandler(parser, on_declaration);
    XML_SetXmlDeclHandler(parser, require_utf8_declaration);
    if (source.index) {
        PrefetchReader reader(package, *source.index);
        while (true) {
            // An empty chunk marks the end of the entry. It is still passed on as the final piece,
            // since only then can expat report markup that stops too early.
            const std::vector<char>& chunk = reader.next();
            scanner.expat.parse(chunk.data(), chunk.size(), chunk.empty());
            if (chunk.empty()) {
                break;
            }
        }
    } else {
        scanner.expat.parse(source.text.data(), source.text.size(), true);
    }
    if (!scan.root.found) {
        throw Error("the workbook is damaged: its part " + name + " has no root element");
    }
}

void append_to(std::vector<Splice>& splices, const Section& section, std::string markup,
               const std::vector<std::pair<std::string, std::string>>& attributes) {
    RawTag tag(section.raw);
    for (const auto& [name, value] : attributes) {
        tag.set(name, value);
    }
    // A self-closing element has no place for children, so one splice replaces it with an open
    // tag, the markup and an end tag. Otherwise the start tag is replaced only when attributes are
    // given, and the markup goes just before the end tag, after the existing children.
    if (section.self_closing) {
        tag.set_self_closing(false);
        splices.push_back(
            {section.begin, section.end, tag.str() + markup + "</" + tag.name() + ">"});
        return;
    }
    if (!attributes.empty()) {
        splices.push_back({section.begin, section.end, tag.str()});
    }
    if (!markup.empty()) {
        splices.push_back({section.close, section.close, std::move(markup)});
    }
}

std::string bound_prefix(const PartScan& scan, std::string_view uri, const std::string& wanted,
                         std::vector<std::pair<std::string, std::string>>& declare) {
    for (const auto& [declared_uri, prefix] : scan.root_declarations) {
        if (declared_uri == uri) {
            return prefix;
        }
    }
    // A prefix counts as taken when the root declares it or an earlier call added it to `declare`.
    // With "r" and "r1" taken, a wanted "r" becomes "r2".
    const auto taken = [&](const std::string& prefix) {
        const std::string attribute = "xmlns:" + prefix;
        return std::any_of(scan.root_declarations.begin(), scan.root_declarations.end(),
                           [&](const auto& d) { return d.second == prefix + ":"; }) ||
               std::any_of(declare.begin(), declare.end(),
                           [&](const auto& d) { return d.first == attribute; });
    };
    std::string prefix = wanted;
    for (std::size_t n = 1; taken(prefix); ++n) {
        prefix = wanted + std::to_string(n);
    }
    declare.emplace_back("xmlns:" + prefix, escape_xml(uri));
    return prefix + ":";
}

void put_spliced(const Package& package, SavePlan& plan, const std::string& name,
                 const PartSource& source, std::vector<Splice> splices,
                 std::string_view content_type) {
    // The sort is stable so that insertions at the same offset keep the order in which they were
    // added.
    std::stable_sort(splices.begin(), splices.end(),
                     [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    if (plan.edited.count(name) || plan.replaced.count(name) || plan.added.count(name)) {
        throw Error("the workbook is damaged: its part " + name + " is related twice");
    }
    if (source.index) {
        const std::string& entry = package.name(*source.index);
        auto shared = std::make_shared<const std::vector<Splice>>(std::move(splices));
        plan.edited[entry] = std::make_unique<EditedPartSource>(
            package, *source.index, [shared] { return std::make_unique<Splicer>(shared); });
        return;
    }
    std::string out;
    Splicer splicer(std::make_shared<const std::vector<Splice>>(std::move(splices)));
    splicer.feed(source.text.data(), source.text.size(), true, out);
    put_part(package, plan, name, std::move(out), content_type);
}

namespace {

struct OverrideScan : PartScan {
    struct Override {
        std::string part;  // lower case
        std::string type;
        std::uint64_t begin = 0;
    };
    std::vector<Override> found;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // of each found

    void on_start(const PartTag& tag) override {
        if (tag.depth == 2 && tag.local == "Override") {
            const char* part = find_attribute(tag.attributes, "PartName");
            const char* type = find_attribute(tag.attributes, "ContentType");
            found.push_back({core::ascii_lower(part ? part : ""),
                             core::ascii_lower(type ? type : ""), tag.begin});
        }
    }
    // Elements at depth 2 follow one another without nesting, so the last entry of `found` is the
    // one that ends here and the two lists stay aligned index for index.
    void on_end(std::string_view local, std::uint64_t, std::uint64_t after, int depth) override {
        if (depth == 2 && local == "Override") {
            spans.emplace_back(found.back().begin, after);
        }
    }
};

}  // namespace

std::string reconcile_overrides(const Package& package, const std::string& content,
                                std::vector<std::pair<std::string, std::string>>& overrides) {
    OverrideScan scan;
    scan_part(package, PartSource{std::nullopt, content}, "[Content_Types].xml", scan);
    std::unordered_map<std::string_view, std::vector<std::size_t>> found_by_part;
    for (std::size_t i = 0; i < scan.found.size(); ++i) {
        found_by_part[scan.found[i].part].push_back(i);
    }
    std::vector<Splice> stale;
    std::vector<std::pair<std::string, std::string>> wanted;
    for (auto& [part, type] : overrides) {
        const auto same_part = found_by_part.find(core::ascii_lower(part));
        if (same_part == found_by_part.end()) {
            wanted.emplace_back(std::move(part), std::move(type));
            continue;
        }
        const std::string lower_type = core::ascii_lower(type);
        bool kept = false;
        // Only the first Override of the wanted type is kept; a repeat of it, or one of another
        // type, is cut out. When none is kept, the pair stays in `wanted` for the caller to add.
        for (const std::size_t i : same_part->second) {
            if (scan.found[i].type == lower_type && !kept) {
                kept = true;
            } else {
                stale.push_back({scan.spans[i].first, scan.spans[i].second, {}});
            }
        }
        if (!kept) {
            wanted.emplace_back(std::move(part), std::move(type));
        }
    }
    overrides = std::move(wanted);
    if (stale.empty()) {
        return content;
    }
    // The splices were gathered in the order of `overrides`, but Splicer needs them in document
    // order.
    std::sort(stale.begin(), stale.end(),
              [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    std::string out;
    Splicer(std::make_shared<const std::vector<Splice>>(std::move(stale)))
        .feed(content.data(), content.size(), true, out);
    return out;
}

}  // namespace xlsx::detail
