#pragma once
// Workbook fixtures for tests. Ordinary workbooks are written by libxlsxwriter, a writer that is
// not ours; hostile or unusual packages are assembled part by part.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace xlsx_fixtures {

// A real PNG (solid colour) of the given size, readable by any image library.
std::string make_png(std::uint32_t width, std::uint32_t height);

struct CellSpec {
    enum class Kind { Text, Number, Formula, Boolean, Url, InternalLink };
    std::uint32_t row = 1;     // 1-based
    std::uint32_t column = 1;  // 1-based
    Kind kind = Kind::Text;
    std::string text;   // Text: the text; Formula: "=..."; Url/InternalLink: the display text
    double number = 0;  // Number; Boolean (0 or 1)
    std::string url;    // Url: "https://..."; InternalLink: "Sheet!A1"
};

struct SheetSpec {
    std::string title;  // empty: libxlsxwriter's default name
    std::vector<CellSpec> cells;
    std::map<std::uint32_t, double> column_widths{};  // by 1-based column
    std::map<std::uint32_t, double> row_heights{};    // by 1-based row
    bool active = false;                              // the workbook's active tab
    std::optional<std::string> selection{};           // e.g. "D4"
};

CellSpec text(std::uint32_t row, std::uint32_t column, std::string value);
CellSpec number(std::uint32_t row, std::uint32_t column, double value);
// A hyperlink cell; an empty display text shows the link itself.
CellSpec link(std::uint32_t row, std::uint32_t column, std::string url, std::string display = {});

// Sheets in order; `inline_strings` writes inline strings instead of a shared-string table.
void write_workbook(const std::filesystem::path& path, const std::vector<SheetSpec>& sheets,
                    bool inline_strings = false);

// The feature-rich fixture:
//   sheet 1 "My Sheet": A1 "名称" (bold), B1 "Value"; A2 "hello" (comment "a note"), B2 3.5,
//     C2 =B2*2, D2 TRUE;
//     A3 "pic" with hyperlink https://example.com/a.png; A4 "go" linking to '数据 表'!A1;
//     E5:F6 merged ("merged"); frozen below row 1; columns B:D width 15; a 40x30 picture at H2;
//     a column chart at J2.
//   sheet 2 "数据 表": A1 "https://example.com/photo.PNG?x=1" (text), B1 42,
//     C3 hyperlink http://example.com/x.jpg shown as "x".
//   sheet 3 "Chart Sheet": a chart sheet.
void write_rich_workbook(const std::filesystem::path& path);

// A package assembled from the given entries (name, content), deflated, in order.
void write_package(const std::filesystem::path& path,
                   const std::vector<std::pair<std::string, std::string>>& entries);
// The entries of a minimal workbook with one worksheet whose part is `sheet_xml`; shared strings
// are included when `shared_strings_xml` is not empty.
std::vector<std::pair<std::string, std::string>> minimal_package(
    const std::string& sheet_xml, const std::string& shared_strings_xml = {},
    const std::string& sheet_rels_xml = {});
// `<worksheet ...>` + body + `</worksheet>` with the usual namespaces.
std::string worksheet_xml(const std::string& body);

// A zip written byte by byte with stored entries, the names exactly as given: backslashes and
// duplicate names, which zip libraries refuse to write, are possible.
// `declared_sizes` makes the directory record another inflated size for the entries it names.
void write_raw_zip(const std::filesystem::path& path,
                   const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::map<std::string, std::uint32_t>& declared_sizes = {});

// Every entry of a zip archive, inflated: name -> content.
std::vector<std::pair<std::string, std::string>> read_entries(const std::filesystem::path& path);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

struct EntryInfo {
    std::string name;
    std::uint64_t compressed_size = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::string raw;  // the stored (compressed) bytes
};
// Entries as stored, without inflating them.
std::vector<EntryInfo> read_raw_entries(const std::filesystem::path& path);

}  // namespace xlsx_fixtures
