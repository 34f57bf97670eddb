#pragma once
// Splitting a link into its components the way common URL parsers do (scheme, network location,
// path, ";" parameters of the last path segment, query, fragment). No decoding is done.
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

class UrlError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct UrlParts {
    std::string scheme;    // lower-cased; empty when the link has none
    std::string netloc;    // after "//" up to the next "/", "?" or "#", as written
    std::string path;      // up to query or fragment, without the last segment's ";" parameters
    std::string params;    // the ";" parameters of the last segment, without the ";"
    std::string query;     // after the first "?" before the fragment
    std::string fragment;  // after the first "#"
};

// Tabs and line breaks anywhere in the link are dropped first, and leading and trailing
// control characters and blanks trimmed, as browsers do. Throws UrlError for a network location
// with an unbalanced "[" or "]".
UrlParts split_url(std::string_view url);

// The last segment (after the last "/") of a link's path component.
std::string last_path_segment(std::string_view url);

}  // namespace core
