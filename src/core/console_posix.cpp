#include <cstdio>

#include "core/console.h"

namespace core {

// Terminals here read UTF-8 as it is.
void use_console_streams() {}

void write_standard_error(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace core
