#include "imaging/files.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/paths.h"
#include "core/rename.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

namespace imaging::detail {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::runtime_error(std::generic_category().message(error) + ": " + what);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

Descriptor::Descriptor(const std::string& path) {
#ifdef _WIN32
    fd_ = _wopen(core::to_path(path).c_str(), _O_RDONLY | _O_BINARY);
#else
    fd_ = ::open(core::to_path(path).c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd_ < 0) throw_errno(errno, quoted(path));
}

Descriptor::~Descriptor() {
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
}

void rename_no_replace(const std::string& from, const std::string& to) {
    core::rename_no_replace(from, to);
}

}  // namespace imaging::detail
