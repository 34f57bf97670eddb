#pragma once
// Paths are UTF-8 text at every interface; these convert to and from std::filesystem::path
// without going through the narrow locale, so non-ASCII folder names work on Windows too.
#include <filesystem>
#include <string>
#include <string_view>

namespace core {

std::filesystem::path to_path(std::string_view utf8);
std::string to_utf8(const std::filesystem::path& path);

// The extension of a path: its last component from the last dot on, dot included, provided a
// character other than a dot stands before that dot; otherwise empty.
// ".bashrc" -> "", "a..b" -> ".b", "x." -> ".", "..x" -> "", "a/b.c/d" -> "".
std::string extension_of(std::string_view path);

// The path without its extension.
std::string strip_extension(std::string_view path);

// Removes the extension, if any, and appends `new_extension`.
std::string replace_extension(std::string_view path, std::string_view new_extension);

// Joins a folder and a name with the platform's separator.
std::string join_path(std::string_view folder, std::string_view name);

// The file name of a path (its last component).
std::string file_name_of(std::string_view path);

// A path as the user sees it in the window and in the lines a run writes: with the platform's
// own separators. On Windows, Qt's dialogs give forward slashes and the pass joins with
// backslashes, so both would show in one path; elsewhere the path is unchanged.
std::string display_path(std::string_view path);

}  // namespace core
