#pragma once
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

}  // namespace core
