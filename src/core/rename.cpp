/*
 * Turns the error number returned by move_no_replace into an exception, so a caller cannot mistake
 * a refused move for a finished one.
 */
#include "core/rename.h"

#include <stdexcept>
#include <system_error>

#include "core/paths.h"
#include "core/platform.h"

namespace core {

void rename_no_replace(const std::string& from, const std::string& to) {
    const int error = move_no_replace(to_path(from), to_path(to));
    if (error != 0) {
        throw std::runtime_error(std::generic_category().message(error) + ": '" + from + "' -> '" +
                                 to + "'");
    }
}

}  // namespace core
