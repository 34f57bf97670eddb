/*
 * Gives a test an empty folder named after its suite and name, deleted by the destructor. Create
 * one per test, inside the running test: a second would get the same name and clear the first
 * one's files.
 */
#pragma once
// A scratch folder per test, removed afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/paths.h"

class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("veltrano_xlsx_") + info->test_suite_name() + "_" + info->name();
        for (char& c : name) {
            // Names of parameterized tests contain slashes, which would nest folders.
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        if (std::getenv("VELTRANO_KEEP_TEST_FILES")) return;  // for looking at a failure's files
        // With an error code the removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / core::to_path(name); }

private:
    std::filesystem::path path_;
};
