#pragma once
// Helpers of the workbook layer's tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "core/paths.h"
#include "temp_dir.h"
#include "xlsx/workbook.h"

// A scratch folder per test, named after it.
class TempDir : public test_support::TempDir {
  public:
    TempDir() : test_support::TempDir(current_test_name()) {}

  private:
    static std::string current_test_name() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            std::string("veltrano_xlsx_") + info->test_suite_name() + "_" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        return name;
    }
};

// Every cell the walk hands out, by coordinate.
inline std::map<std::string, xlsx::Cell> walk_all(xlsx::Worksheet& sheet) {
    std::map<std::string, xlsx::Cell> cells;
    sheet.walk([&](const xlsx::Cell& cell) { cells[cell.coordinate()] = cell; });
    return cells;
}

// The text of the error that loading `path` ends with; a test failure when it loads.
inline std::string load_error(const std::filesystem::path& path) {
    try {
        xlsx::Workbook::load(path);
    } catch (const xlsx::Error& e) {
        return e.what();
    }
    ADD_FAILURE() << "loaded: " << path;
    return {};
}
