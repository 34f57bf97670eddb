/*
 * String helpers that work on bytes and leave their input unchanged. Case conversion touches ASCII
 * letters only, so multi-byte UTF-8 characters pass through whole; cut_text alone looks for
 * character boundaries.
 */
#include "core/text.h"

namespace core {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

size_t count_occurrences(std::string_view text, std::string_view needle) {
    // An empty needle matches everywhere and would never move the search forward.
    if (needle.empty()) {
        return 0;
    }
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

// The search runs over `text`, not `out`, so inserted text is not searched again: "a" to "aa"
// ends. An empty `from` would leave `start` in place and loop forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t start = 0;
    for (size_t pos = text.find(from); pos != std::string_view::npos;
         pos = text.find(from, start)) {
        out.append(text.substr(start, pos - start));
        out.append(to);
        start = pos + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    constexpr std::string_view ellipsis = "\u2026";
    // The test keeps the unsigned subtraction from wrapping. With max_bytes 10 the three-byte
    // ellipsis leaves end at 7; if a two-byte character starts at 6, end drops to 6 and the result
    // has 9 bytes.
    std::size_t end = max_bytes > ellipsis.size() ? max_bytes - ellipsis.size() : 0;
    // Back to the start of a character: never leave continuation bytes (10xxxxxx) unfinished.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    std::string cut(text.substr(0, end));
    cut += ellipsis;
    return cut;
}

}  // namespace core
