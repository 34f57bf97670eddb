/*
 * Splits and joins UTF-8 path text byte by byte, and converts to std::filesystem::path only in
 * to_path and to_utf8. The name and extension functions all build on last_component_start and
 * extension_pos, so they agree on where the last component begins. The text is not checked against
 * the disk.
 */
#include "core/paths.h"

namespace core {
namespace {

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Here i is one past the byte tested, so the unsigned counter ends at 0 without wrapping. "a/b"
// gives 2; "a/" gives 2, its size, hence an empty file name.
size_t last_component_start(std::string_view path) {
    for (size_t i = path.size(); i > 0; --i) {
        if (is_separator(path[i - 1])) {
            return i;
        }
    }
    return 0;
}

// Position of the extension's dot in `path`, or npos.
size_t extension_pos(std::string_view path) {
    const size_t start = last_component_start(path);
    const size_t dot = path.rfind('.');
    // In "a.b/c" the last dot is at 1 but the component starts at 4, so the dot belongs to a
    // folder.
    if (dot == std::string_view::npos || dot < start) {
        return std::string_view::npos;
    }
    for (size_t i = start; i < dot; ++i) {
        if (path[i] != '.') {
            return dot;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::filesystem::path to_path(std::string_view utf8) {
    std::u8string u8(utf8.begin(), utf8.end());
    return std::filesystem::path(u8);
}

std::string to_utf8(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string extension_of(std::string_view path) {
    const size_t dot = extension_pos(path);
    return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

std::string strip_extension(std::string_view path) {
    const size_t dot = extension_pos(path);
    return std::string(dot == std::string_view::npos ? path : path.substr(0, dot));
}

std::string replace_extension(std::string_view path, std::string_view new_extension) {
    return strip_extension(path) + std::string(new_extension);
}

std::string join_path(std::string_view folder, std::string_view name) {
    // A separator put after an empty folder would turn a relative name into a rooted one;
    // out.back() below also needs a character.
    if (folder.empty()) {
        return std::string(name);
    }
    std::string out(folder);
    if (!is_separator(out.back())) {
        out += static_cast<char>(std::filesystem::path::preferred_separator);
    }
    out += name;
    return out;
}

std::string file_name_of(std::string_view path) {
    return std::string(path.substr(last_component_start(path)));
}

std::string display_path(std::string_view path) {
    std::string out(path);
#ifdef _WIN32
    for (char& c : out) {
        if (c == '/') {
            c = '\\';
        }
    }
#endif
    return out;
}

}  // namespace core
