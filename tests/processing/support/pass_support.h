#pragma once
// What the pass, worker, CLI and end-to-end tests (and the demo) share: sample pictures, workbook
// fixtures (written by the shared libxlsxwriter writer in xlsx/fixtures.h), a loopback picture
// site. Workbooks are read back with xlsx_fixtures::openpyxl_dump.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "processing/workbook_pass.h"
#include "temp_dir.h"
#include "test_http_server.h"
#include "xlsx/fixtures.h"
#include "xlsx/openpyxl.h"

namespace vips {
class VImage;
}

namespace pass_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

// A picture encoded as libvips' writer for `suffix` writes it (".png", ".jpg[Q=90]").
std::string encoded(const vips::VImage& image, const char* suffix);

// Sample pictures of a given pixel size, as file bytes.
std::string jpeg_bytes(int width, int height);
std::string png_bytes(int width, int height, bool alpha = false);
std::string gif_bytes(int width, int height);
std::string webp_bytes(int width, int height);
std::string tiff_bytes(int width, int height);
std::string bmp_bytes(int width, int height);
// A cursor (.cur) with one 32-bit entry whose alpha is opaque, hot spot at its centre.
std::string cur_bytes(int width, int height);
// Empty when libheif has no AV1 encoder here.
std::string avif_bytes(int width, int height);

using xlsx_fixtures::read_file;
using xlsx_fixtures::write_file;

// One cell of a fixture. Rows and columns are 1-based.
struct FixtureCell {
    std::uint32_t row = 1;
    std::uint32_t column = 1;
    std::string text;       // written as a string (unless empty and a hyperlink is given)
    std::string hyperlink;  // external URL, or "internal:Sheet2!A1"; the text is the display text
    std::string formula;    // written as a formula when set
    std::optional<double> number;
};

struct FixtureSheet {
    std::string title;
    std::vector<FixtureCell> cells;
    std::map<std::uint32_t, double> column_widths;  // by 1-based column
    std::map<std::uint32_t, double> row_heights;
    bool active = false;                   // the workbook's active tab
    std::optional<std::string> selection;  // e.g. "D4"
};

// Writes the workbook through xlsx_fixtures::write_workbook.
void write_workbook(const fs::path& path, const std::vector<FixtureSheet>& sheets);

// The text of one entry of a zip package.
std::string package_entry(const fs::path& path, const std::string& entry);

// Replaces one entry of a zip package by `change` applied to its text.
void patch_package_entry(const fs::path& path, const std::string& entry,
                         const std::function<std::string(std::string)>& change);

// A workbook package that holds no sheet at all (libxlsxwriter always writes one).
void write_workbook_without_sheets(const fs::path& path);

// A resource of the loopback site.
struct Resource {
    int status = 200;
    std::string content_type;
    std::string body;
    std::chrono::milliseconds delay{0};
};

// Pictures and pages served from the loopback test server; an unknown path gives 404.
class PictureSite {
  public:
    void add(const std::string& path, Resource resource);
    std::string url(const std::string& path) const { return server_.url(path); }
    // Requests seen for a path; method "" counts all methods.
    int count(const std::string& path, const std::string& method = "") const {
        return server_.count(path, method);
    }
    testhttp::TestServer& server() { return server_; }

  private:
    testhttp::TestServer server_;
};

// `text` with each "{site}" replaced by the site's address.
std::string with_site(std::string text, const PictureSite& site);

// Short time-outs, for tests.
fetch::FetchConfig quick_fetch_config();

// Records what a pass reports.
class RecordingObserver : public processing::PassObserver {
  public:
    void progress(const std::string& line) override;
    void status(const processing::StatusReport& report) override;
    std::vector<std::string> lines() const;
    std::vector<processing::StatusReport> reports() const;

    // Called with each line after it is recorded, on the pass's thread.
    std::function<void(const std::string&)> on_progress;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<processing::StatusReport> reports_;
};

// The one folder inside `parent` (the job folder of a run).
fs::path only_subfolder(const fs::path& parent);
// File names in a folder, sorted.
std::vector<std::string> file_names(const fs::path& folder);

}  // namespace pass_test

namespace processing {
// Readable failure messages for StatusReport comparisons.
void PrintTo(const StatusReport& report, std::ostream* out);
}  // namespace processing
