#pragma once
// A stored part read as it streams, and the splices a save makes into it: a part of any size is
// read in one pass in little memory, and written back byte for byte except where markup is
// inserted or a start tag is replaced. A part the package lacks starts from a small text of our
// own and takes the same road.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "xlsx/book_state.h"
#include "xlsx/package.h"
#include "xlsx/save_plan.h"
#include "xlsx/xml.h"

namespace xlsx::detail {

struct PartTag {
    std::string_view local;
    const char** attributes = nullptr;  // as expat gives them
    std::string_view raw;               // the start tag as written
    std::uint64_t begin = 0;            // offsets of the start tag in the part
    std::uint64_t end = 0;
    bool self_closing = false;
    int depth = 0;  // the root is at depth 1
    // The namespaces the element declares: uri, and the prefix with its colon ("" for the
    // default namespace).
    const std::vector<std::pair<std::string, std::string>>* declarations = nullptr;
};

// An element to whose children a save appends, as the scan found it.
struct Section {
    bool found = false;
    std::string raw;  // its start tag
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t close = 0;  // where its end tag begins
    bool self_closing = false;
    std::uint64_t children = 0;  // child elements of the kind the scan counts

    void open(const PartTag& tag);
};

// The handlers of one scan. The root is recorded for every part.
class PartScan {
  public:
    virtual ~PartScan() = default;
    virtual void on_start(const PartTag& tag) = 0;
    // `close` is where the end tag begins (for a self-closing element, where its start tag
    // ends), `after` where the element ends.
    virtual void on_end(std::string_view local, std::uint64_t close, std::uint64_t after,
                        int depth) = 0;
    virtual void on_text(std::string_view text) { (void)text; }

    std::string part;  // its name
    Section root;
    std::string root_prefix;  // the root's prefix with its colon
    // The namespaces the root declares: uri -> prefix with its colon.
    std::vector<std::pair<std::string, std::string>> root_declarations;
};

// Where a part's content comes from: a package entry, streamed, or a text of our own.
struct PartSource {
    std::optional<std::size_t> index;
    std::string text;
};

// Reads the part through `scan`; throws Error for malformed markup or a part not stored as UTF-8.
void scan_part(const Package& package, const PartSource& source, const std::string& name,
               PartScan& scan);

// Reads the part as `Scan` does, from the package when it holds `name`, else from `fallback`. A
// root that is empty and self-closing is opened first (the part is then a small text), so that
// every section can be appended to in place. A stored part is read once per book.
template <class Scan>
std::pair<PartSource, Scan> scan_stored(const BookState& book, const std::string& name, bool stored,
                                        const std::string& fallback, const Scan& prototype = {});

// The original bytes [begin, end) replaced by `markup` (begin == end inserts it).
struct Splice {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::string markup;
};

// Appends `markup` to the children of `section` and sets attributes of its start tag (name,
// escaped value).
void append_to(std::vector<Splice>& splices, const Section& section, std::string markup,
               const std::vector<std::pair<std::string, std::string>>& attributes = {});

// The prefix (with its colon) bound to `uri` by the root's declarations; when none binds it,
// `wanted` (or a free variant of it) is returned and its declaration added to `declare`.
std::string bound_prefix(const PartScan& scan, std::string_view uri, const std::string& wanted,
                         std::vector<std::pair<std::string, std::string>>& declare);

// Records the part with its splices in the plan: a stored part re-streamed as the archive is
// written, a text of our own as a new part with its content type.
void put_spliced(const Package& package, SavePlan& plan, const std::string& name,
                 const PartSource& source, std::vector<Splice> splices,
                 std::string_view content_type);

// Takes off `overrides` (part name, content type) the parts the content types `content` already
// give the same type, and drops from `content` an Override that gives one of them another, so
// that no part name is given two. Part names and types compare ignoring case.
std::string reconcile_overrides(const Package& package, const std::string& content,
                                std::vector<std::pair<std::string, std::string>>& overrides);

template <class Scan>
std::pair<PartSource, Scan> scan_once(const Package& package, const std::string& name, bool stored,
                                      const std::string& fallback, const Scan& prototype) {
    PartSource source;
    if (stored) {
        source.index = package.find(name);
    }
    if (!source.index) {
        source.text = fallback;
    }
    Scan scan = prototype;
    scan_part(package, source, name, scan);
    if (!scan.root.self_closing) {
        return {std::move(source), std::move(scan)};
    }
    std::string text = source.index ? package.read(*source.index) : source.text;
    RawTag root(scan.root.raw);
    root.set_self_closing(false);
    text.replace(static_cast<std::size_t>(scan.root.begin),
                 static_cast<std::size_t>(scan.root.end - scan.root.begin),
                 root.str() + "</" + root.name() + ">");
    PartSource opened{std::nullopt, std::move(text)};
    Scan again = prototype;
    scan_part(package, opened, name, again);
    return {std::move(opened), std::move(again)};
}

template <class Scan>
std::pair<PartSource, Scan> scan_stored(const BookState& book, const std::string& name, bool stored,
                                        const std::string& fallback, const Scan& prototype) {
    using Result = std::pair<PartSource, Scan>;
    if (!stored) {
        return scan_once(*book.package, name, false, fallback, prototype);
    }
    const std::string key = name + '\n' + typeid(Scan).name();
    if (const auto it = book.part_scans.find(key); it != book.part_scans.end()) {
        return *static_cast<const Result*>(it->second.get());
    }
    auto result =
        std::make_shared<const Result>(scan_once(*book.package, name, true, fallback, prototype));
    book.part_scans[key] = result;
    return *result;
}

}  // namespace xlsx::detail
