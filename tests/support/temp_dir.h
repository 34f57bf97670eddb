#pragma once
// A scratch folder for one test.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "core/paths.h"

namespace test_support {

// A new folder under the system's temporary folder, removed with everything in it afterwards;
// kept when VELTRANO_KEEP_TEST_FILES is set, for looking at a failure's files.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "veltrano") {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate =
                std::filesystem::temp_directory_path() /
                core::to_path(std::string(prefix) + "-" + std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder");
    }
    ~TempDir() {
        if (std::getenv("VELTRANO_KEEP_TEST_FILES")) {
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return core::to_utf8(path_); }
    // `name` (UTF-8, may hold folders) inside the folder.
    std::filesystem::path operator/(std::string_view name) const {
        return path_ / core::to_path(name);
    }
    std::string file(std::string_view name) const { return core::to_utf8(*this / name); }

  private:
    std::filesystem::path path_;
};

}  // namespace test_support
