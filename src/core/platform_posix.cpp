// The platform layer on Linux and other POSIX systems: paths are bytes (UTF-8) already.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/paths.h"
#include "core/platform.h"

namespace fs = std::filesystem;

namespace core {
namespace {

std::string quoted(const fs::path& path) { return "'" + to_utf8(path) + "'"; }

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::runtime_error(std::generic_category().message(error) + ": " + what);
}

}  // namespace

std::string_view text_line_break() { return "\n"; }

fs::path system_path(const fs::path& path) { return path; }

fs::path executable_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void use_utf8_console() {}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    const std::string what = quoted(from) + " -> " + quoted(to);
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        throw_errno(errno, what);
#endif
    // File systems without the no-replace rename: link() refuses an existing target just the
    // same; the old name is removed once the new one exists.
    if (link(from.c_str(), to.c_str()) != 0) throw_errno(errno, what);
    if (unlink(from.c_str()) != 0) {
        const int error = errno;
        unlink(to.c_str());
        throw_errno(error, what);
    }
}

void rename_replace(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw_errno(errno, quoted(from) + " -> " + quoted(to));
}

File open_file(const fs::path& path, FileMode mode) {
    std::FILE* file = std::fopen(path.c_str(), mode == FileMode::Read ? "rbe" : "wbe");
    if (!file) throw_errno(errno, quoted(path));
    return File(file);
}

Descriptor::Descriptor(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_errno(errno, quoted(path));
}

Descriptor::~Descriptor() { ::close(fd_); }

}  // namespace core
