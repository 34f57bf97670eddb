#pragma once
// How the pass names the files of one link cell.
#include <cstdint>
#include <string>
#include <string_view>

namespace processing {

// The current sheet name after the naming step: each blank becomes "_".
std::string underscored_title(std::string_view title);

// A text that becomes part of a file name, made harmless: characters that change what a path
// does on some platform ("/", "\\", ":", "*", "?", "\"", "<", ">", "|", control characters)
// become "_", and a text made only of dots becomes "_". Real titles and extensions pass
// unchanged.
std::string file_name_part(std::string_view text);

// {ext} of the planned file name: the extension of the last segment of the link's path, case
// kept, ".jpg" when it has none; path-special characters become "_" as in file_name_part.
// Throws core::UrlError for a link the URL splitter rejects.
std::string link_extension(std::string_view url);

// "{row}_{column}_{sheet}" with the sheet part made harmless.
std::string planned_stem(std::uint32_t row, std::uint32_t column, std::string_view sheet_name);

}  // namespace processing
