#pragma once
// Helpers of the workbook layer's tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "core/paths.h"
#include "xlsx/workbook.h"

// A scratch folder per test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            std::string("veltrano_xlsx_") + info->test_suite_name() + "_" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        if (std::getenv("VELTRANO_KEEP_TEST_FILES")) return;  // for looking at a failure's files
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const {
        return path_ / core::to_path(name);
    }

  private:
    std::filesystem::path path_;
};

// Every cell the walk hands out, by coordinate.
inline std::map<std::string, xlsx::Cell> walk_all(xlsx::Worksheet& sheet) {
    std::map<std::string, xlsx::Cell> cells;
    sheet.walk([&](const xlsx::Cell& cell) { cells[cell.coordinate()] = cell; });
    return cells;
}
