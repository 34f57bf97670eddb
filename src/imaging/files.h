#pragma once
// File-system pieces of picture preparation: UTF-8 paths handed to the platform layer.
#include <string>

#include "core/paths.h"
#include "core/platform.h"

namespace imaging::detail {

using File = core::File;

// Opens a UTF-8 path as bytes ("rb" or "wb"). Throws std::runtime_error naming the path and
// the system's reason.
inline File open_file(const std::string& path, const char* mode) {
    return core::open_file(core::to_path(path),
                           mode[0] == 'r' ? core::FileMode::Read : core::FileMode::Write);
}

// A read-only descriptor for a UTF-8 path, closed at destruction. Throws std::runtime_error.
class Descriptor : public core::Descriptor {
  public:
    explicit Descriptor(const std::string& path) : core::Descriptor(core::to_path(path)) {}
};

// Moves `from` to `to`, failing when anything exists at `to` (see core::rename_no_replace).
inline void rename_no_replace(const std::string& from, const std::string& to) {
    core::rename_no_replace(core::to_path(from), core::to_path(to));
}

}  // namespace imaging::detail
