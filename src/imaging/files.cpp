/*
 * Holds one open descriptor per object, from constructor to destructor.
 */
#include "imaging/files.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/paths.h"
#include "core/platform.h"

namespace imaging::detail {

Descriptor::Descriptor(const std::string& path)
    : fd_(core::open_descriptor_shared(core::to_path(path))) {
    if (fd_ < 0) {
        throw std::runtime_error(std::generic_category().message(errno) + ": '" + path + "'");
    }
}

// Runs only after a successful open, because a throwing constructor leaves no object.
Descriptor::~Descriptor() { core::close_descriptor(fd_); }

}  // namespace imaging::detail
