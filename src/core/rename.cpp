#include "core/rename.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

namespace core {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::runtime_error(std::generic_category().message(error) + ": " + what);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

void rename_no_replace(const std::string& from, const std::string& to) {
    const std::string what = quoted(from) + " -> " + quoted(to);
    const std::filesystem::path source = to_path(from);
    const std::filesystem::path target = to_path(to);
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (!MoveFileExW(source.c_str(), target.c_str(), 0)) {
        const DWORD error = GetLastError();
        throw std::runtime_error(std::system_category().message(static_cast<int>(error)) + ": " +
                                 what);
    }
#else
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        throw_errno(errno, what);
#endif
    // File systems without the no-replace rename: link() refuses an existing target just the
    // same; the old name is removed once the new one exists.
    if (link(source.c_str(), target.c_str()) != 0) throw_errno(errno, what);
    if (unlink(source.c_str()) != 0) {
        const int error = errno;
        unlink(target.c_str());
        throw_errno(error, what);
    }
#endif
}

}  // namespace core
