#pragma once
// Moving a file into place without ever replacing one that is there.
#include <string>

namespace core {

// Moves `from` (UTF-8 path) to `to`, failing when anything exists at `to`: the check and the move
// are one step of the file system, so no file that appears meanwhile is ever replaced. Throws
// std::runtime_error naming both paths and the system's reason.
void rename_no_replace(const std::string& from, const std::string& to);

}  // namespace core
