#pragma once
// File-system pieces of picture preparation, portable across Linux and Windows.
#include <cstdio>
#include <memory>
#include <string>

namespace imaging::detail {

// A read-only descriptor for a UTF-8 path, closed at destruction. Throws std::runtime_error.
class Descriptor {
  public:
    explicit Descriptor(const std::string& path);
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace imaging::detail
