#include "core/program_folder.h"

#include <filesystem>
#include <system_error>

#include "core/paths.h"
#include "core/platform.h"

namespace core {
namespace {

// Falls back to the working directory only when the system cannot name the executable at all,
// which does not happen on the supported platforms.
std::string initial_folder() {
    const std::filesystem::path folder = executable_folder();
    if (!folder.empty()) {
        return to_utf8(folder);
    }
    std::error_code ec;
    return to_utf8(std::filesystem::current_path(ec));
}

std::string& folder() {
    static std::string value = initial_folder();
    return value;
}

}  // namespace

const std::string& program_folder() { return folder(); }

void set_program_folder(const std::string& path) { folder() = path; }

}  // namespace core
