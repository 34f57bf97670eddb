/*
 * Takes a link apart by shrinking one view over a cleaned copy of it. Scheme and network location
 * come off the front, then fragment, query and parameters off the back, and what is left is the
 * path. Each cut relies on the earlier ones, so their order matters.
 */
#include "core/url.h"

#include "core/text.h"

namespace core {
namespace {

std::string clean(std::string_view url) {
    size_t begin = 0, end = url.size();
    while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) {
        --end;
    }
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        const char c = url[i];
        if (c != '\t' && c != '\r' && c != '\n') {
            out += c;
        }
    }
    return out;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

}  // namespace

UrlParts split_url(std::string_view raw) {
    UrlParts parts;
    std::string url = clean(raw);
    // `rest` only points into `url`, so `url` must stay unchanged from here on; the parts are
    // copied out.
    std::string_view rest = url;

    // A scheme is letters first, then scheme characters, up to the first ":".
    const size_t colon = rest.find(':');
    // `colon > 0` also guards the read of rest[0]. A port can pass for a scheme's end: "host:80/x"
    // gives scheme "host" and path "80/x".
    if (colon != std::string_view::npos && colon > 0 &&
        ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
        bool ok = true;
        for (size_t i = 0; i < colon; ++i) {
            ok = ok && is_scheme_char(rest[i]);
        }
        if (ok) {
            parts.scheme = ascii_lower(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const size_t end = rest.find_first_of("/?#");
        parts.netloc = std::string(rest.substr(0, end));
        // substr(npos) would throw, so a link that ends with its network location gets an empty
        // rest instead.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        const bool open = parts.netloc.find('[') != std::string::npos;
        const bool close = parts.netloc.find(']') != std::string::npos;
        if (open != close) {
            throw UrlError("Invalid IPv6 URL: " + parts.netloc);
        }
    }

    // Cut before the query, so a "?" after "#" stays in the fragment: "a#b?c" has no query.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        parts.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    // Parameters belong to the last segment only.
    const size_t slash = rest.rfind('/');
    // "/a;x/b;y" is searched from its second "/", giving path "/a;x/b" and params "y".
    const size_t semi = rest.find(';', slash == std::string_view::npos ? 0 : slash);
    if (semi != std::string_view::npos) {
        parts.params = std::string(rest.substr(semi + 1));
        rest = rest.substr(0, semi);
    }
    parts.path = std::string(rest);
    return parts;
}

std::string last_path_segment(std::string_view url) {
    const std::string path = split_url(url).path;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace core
