#include "core/path_limits.h"

#ifndef _WIN32
#include <climits>
#endif

namespace core {

PathLimits path_limits() {
#ifdef _WIN32
    // Users count characters; a Chinese character is one UTF-16 unit, as the system counts.
    return {255, 259, "字符", 218};
#else
    return {255, PATH_MAX - 1, "字节", 0};
#endif
}

std::size_t path_length(std::string_view utf8) {
#ifdef _WIN32
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1;  // a four-byte sequence is a surrogate pair
        }
    }
    return units;
#else
    return utf8.size();
#endif
}

}  // namespace core
