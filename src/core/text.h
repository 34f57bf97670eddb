#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Lower-cases the letters A to Z only; every other byte stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view needle);

// Number of non-overlapping places where `needle` occurs in `text`.
size_t count_occurrences(std::string_view text, std::string_view needle);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// What a message quotes of a link or of a server's text, at most: a hostile server can answer with
// reason phrases and redirect targets of hundreds of kilobytes, kept for every failed link.
inline constexpr std::size_t QUOTED_TEXT_BYTES = 1024;

// `text` when it has at most `max_bytes` bytes (at least 3); else its beginning, cut at a UTF-8
// character boundary, followed by "…", within `max_bytes` bytes in all.
std::string cut_text(std::string_view text, std::size_t max_bytes = QUOTED_TEXT_BYTES);

}  // namespace core
