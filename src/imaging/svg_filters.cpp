// What an SVG picture's filters cost librsvg to draw, read from the document before anything is
// drawn. librsvg runs a filter over its whole region (up to the whole picture) and holds one
// picture per primitive result, so a few bytes of filter markup can ask for minutes and
// gigabytes; it also ends the process on a convolution kernel beyond 20 × 20 (librsvg 2.54).
#include <expat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/detail.h"

namespace imaging::detail {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("SVG: " + what); }

// librsvg's own limit on a convolution kernel's side (larger ones end the process).
constexpr double kMaxConvolveOrder = 20;
// What drawing any filtered element costs besides its primitives (the element drawn alone,
// its colour conversions and the composite), in passes of one primitive.
constexpr double kApplicationPasses = 4;
constexpr double kFunctionPasses = 1;  // a CSS filter function (blur(), sepia(), ...)
constexpr double kShadowPasses = 4;    // drop-shadow(): offset, blur, flood, merge
constexpr int kMaxDepth = 256;

std::string_view local_name(const char* name) {
    const std::string_view full(name);
    const auto sep = full.rfind('|');
    return sep == std::string_view::npos ? full : full.substr(sep + 1);
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// One or two numbers ("3" or "3 5"); absent or unreadable ones leave `fallback`.
std::pair<double, double> number_pair(const char* text, double fallback) {
    if (!text) {
        return {fallback, fallback};
    }
    std::string s(text);
    std::replace(s.begin(), s.end(), ',', ' ');
    char* end = nullptr;
    const double first = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || !std::isfinite(first)) {
        return {fallback, fallback};
    }
    char* after = nullptr;
    const double second = std::strtod(end, &after);
    return {first, after == end || !std::isfinite(second) ? first : second};
}

// A filter's primitives: passes over the picture, and the pictures its results hold.
struct Filter {
    double passes = 0;
    int results = 0;
};

struct Node {
    std::vector<int> children;
    std::string use_target;  // the id a <use> names, else empty
    std::string filter;      // the filter property's value, else empty
    bool drawn = false;      // an element that draws (a style sheet may give it a filter)
};

// librsvg's limit on the elements of one document.
constexpr std::int64_t kMaxElements = 1'000'000;

bool draws(std::string_view element) {
    for (const char* name : {"g", "use", "path", "rect", "circle", "ellipse", "line", "polyline",
                             "polygon", "text", "image", "svg", "switch", "a"}) {
        if (element == name) {
            return true;
        }
    }
    return false;
}

struct Scan {
    XML_Parser parser = nullptr;
    double scale = 1;
    std::map<std::string, Filter, std::less<>> filters;
    std::map<std::string, int, std::less<>> ids;
    std::vector<Node> nodes;
    std::vector<int> open;
    int filter_depth = -1;  // depth of the <filter> being read, else -1
    Filter* filter = nullptr;
    bool in_style = false;
    std::string style_sheets;
    std::exception_ptr error;
};

const char* attribute(const char** attributes, std::string_view name) {
    for (int i = 0; attributes[i]; i += 2) {
        if (local_name(attributes[i]) == name) {
            return attributes[i + 1];
        }
    }
    return nullptr;
}

// The `filter` declaration of a style attribute, else empty.
std::string style_filter(std::string_view style) {
    std::string found;
    while (!style.empty()) {
        const auto end = std::min(style.find(';'), style.size());
        const std::string_view declaration = style.substr(0, end);
        const auto colon = declaration.find(':');
        if (colon != std::string_view::npos && trim(declaration.substr(0, colon)) == "filter") {
            found = std::string(trim(declaration.substr(colon + 1)));
        }
        style.remove_prefix(std::min(end + 1, style.size()));
    }
    return found;
}

double primitive_passes(std::string_view name, const char** attributes, double scale) {
    if (name == "feConvolveMatrix") {
        const auto [x, y] = number_pair(attribute(attributes, "order"), 3);
        if (x > kMaxConvolveOrder || y > kMaxConvolveOrder) {
            fail("a convolution kernel beyond 20 × 20");
        }
        return std::max(1.0, std::max(x, 1.0) * std::max(y, 1.0) / 4);
    }
    if (name == "feMorphology") {
        const auto [x, y] = number_pair(attribute(attributes, "radius"), 0);
        const double rx = std::max(0.0, x * scale);
        const double ry = std::max(0.0, y * scale);
        return std::max(1.0, (2 * rx + 1) * (2 * ry + 1) / 4);
    }
    if (name == "feTurbulence") {
        return 2 * std::max(1.0, number_pair(attribute(attributes, "numOctaves"), 1).first);
    }
    if (name == "feDiffuseLighting" || name == "feSpecularLighting") {
        return 2;
    }
    return 1;
}

void XMLCALL start(void* data, const char* name, const char** attributes) {
    auto& scan = *static_cast<Scan*>(data);
    try {
        if (scan.open.size() >= size_t(kMaxDepth)) {
            fail("elements nested too deep");
        }
        if (std::int64_t(scan.nodes.size()) >= kMaxElements) {
            fail("too many elements");
        }
        const std::string_view element = local_name(name);
        const int index = int(scan.nodes.size());
        scan.nodes.emplace_back();
        Node& node = scan.nodes.back();
        node.drawn = draws(element);
        if (!scan.open.empty()) {
            scan.nodes[scan.open.back()].children.push_back(index);
        }
        const int depth = int(scan.open.size());
        scan.open.push_back(index);

        const char* id = attribute(attributes, "id");
        if (id) {
            scan.ids.emplace(id, index);
        }
        if (element == "filter" && scan.filter_depth < 0) {
            scan.filter_depth = depth;
            scan.filter = &scan.filters[id ? id : ""];
            *scan.filter = {};
        } else if (scan.filter && depth == scan.filter_depth + 1 && element.substr(0, 2) == "fe") {
            scan.filter->passes += primitive_passes(element, attributes, scan.scale);
            ++scan.filter->results;
        }
        if (element == "use") {
            if (const char* href = attribute(attributes, "href"); href && href[0] == '#') {
                node.use_target = href + 1;
            }
        }
        if (const char* value = attribute(attributes, "filter")) {
            node.filter = trim(value);
        }
        if (const char* style = attribute(attributes, "style")) {
            if (std::string found = style_filter(style); !found.empty()) {
                node.filter = std::move(found);
            }
        }
        scan.in_style = element == "style";
    } catch (...) {
        scan.error = std::current_exception();
        XML_StopParser(scan.parser, XML_FALSE);
    }
}

void XMLCALL end(void* data, const char*) {
    auto& scan = *static_cast<Scan*>(data);
    if (scan.open.empty()) {
        return;
    }
    scan.open.pop_back();
    if (scan.filter && int(scan.open.size()) == scan.filter_depth) {
        scan.filter = nullptr;
        scan.filter_depth = -1;
    }
    scan.in_style = false;
}

void XMLCALL text(void* data, const char* characters, int length) {
    auto& scan = *static_cast<Scan*>(data);
    if (scan.in_style) {
        scan.style_sheets.append(characters, size_t(length));
    }
}

// One application of a filter property's value: its references and its CSS functions in turn.
struct Application {
    double passes = 0;
    int results = 0;
};

Application applied_filter(const Scan& scan, std::string_view value) {
    Application application;
    bool any = false;
    while (!(value = trim(value)).empty()) {
        const auto open = value.find('(');
        if (open == std::string_view::npos) {
            break;  // "none", or what librsvg would not read
        }
        const std::string_view function = trim(value.substr(0, open));
        const auto close = value.find(')', open);
        const std::string_view argument = value.substr(
            open + 1, (close == std::string_view::npos ? value.size() : close) - open - 1);
        if (function == "url") {
            std::string_view target = trim(argument);
            if (!target.empty() && (target.front() == '"' || target.front() == '\'')) {
                target = target.substr(1, target.size() >= 2 ? target.size() - 2 : 0);
            }
            const auto hash = target.find('#');
            const auto found = scan.filters.find(
                hash == std::string_view::npos ? target : target.substr(hash + 1));
            if (found != scan.filters.end()) {
                application.passes += found->second.passes;
                application.results += found->second.results;
                any = true;
            }
        } else {
            application.passes += function == "drop-shadow" ? kShadowPasses : kFunctionPasses;
            application.results += 1;
            any = true;
        }
        if (close == std::string_view::npos) {
            break;
        }
        value.remove_prefix(close + 1);
    }
    if (any) {
        application.passes += kApplicationPasses;
        application.results += 2;  // the element drawn alone, and the filtered result
    }
    return application;
}

}  // namespace

SvgFilterCost svg_filter_cost(std::string_view bytes, double scale) {
    const std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(
        XML_ParserCreateNS(nullptr, '|'), XML_ParserFree);
    if (!parser) {
        throw std::bad_alloc();
    }
    Scan scan;
    scan.parser = parser.get();
    scan.scale = scale;
    XML_SetUserData(parser.get(), &scan);
    XML_SetElementHandler(parser.get(), start, end);
    XML_SetCharacterDataHandler(parser.get(), text);
    const XML_Status status =
        XML_Parse(parser.get(), bytes.data(), int(std::min<size_t>(bytes.size(), INT32_MAX)), 1);
    if (scan.error) {
        std::rethrow_exception(scan.error);
    }
    if (status != XML_STATUS_OK) {
        fail(XML_ErrorString(XML_GetErrorCode(parser.get())));
    }

    // A style sheet that gives elements a filter may give it to every one of them.
    Application everywhere;
    for (const auto& [id, filter] : scan.filters) {
        if (!id.empty() && scan.style_sheets.find("#" + id) != std::string::npos) {
            everywhere.passes = std::max(everywhere.passes, filter.passes + kApplicationPasses);
            everywhere.results = std::max(everywhere.results, filter.results + 2);
        }
    }
    if (scan.style_sheets.find("filter") != std::string::npos) {
        everywhere.passes = std::max(everywhere.passes, kShadowPasses + kApplicationPasses);
        everywhere.results = std::max(everywhere.results, 3);
    }

    // Every element as often as it is drawn: <use> draws its target once more.
    SvgFilterCost cost;
    std::vector<double> passes(scan.nodes.size(), -1);  // -1 unknown, -2 being counted
    const double limit = 1e18;
    std::function<double(int, int)> count = [&](int i, int depth) -> double {
        if (passes[i] >= 0) {
            return passes[i];
        }
        if (passes[i] == -2) {
            return 0;  // a cycle, which librsvg refuses to draw
        }
        if (depth > 4 * kMaxDepth) {
            fail("its references are nested too deep");
        }
        passes[i] = -2;
        const Node& node = scan.nodes[i];
        Application own = node.drawn ? everywhere : Application{};
        if (!node.filter.empty()) {
            const Application applied = applied_filter(scan, node.filter);
            own.passes += applied.passes;
            own.results = std::max(own.results, applied.results);
        }
        cost.results = std::max(cost.results, own.results);
        double sum = own.passes;
        for (int child : node.children) {
            sum = std::min(limit, sum + count(child, depth + 1));
        }
        if (!node.use_target.empty()) {
            if (const auto target = scan.ids.find(node.use_target); target != scan.ids.end()) {
                sum = std::min(limit, sum + count(target->second, depth + 1));
            }
        }
        passes[i] = sum;
        return sum;
    };
    if (!scan.nodes.empty()) {
        cost.passes = count(0, 0);
    }
    return cost;
}

}  // namespace imaging::detail
