// Fuzzes the XML readers and the re-streaming editor: the input is split at "\n--8<--\n" into
// the worksheet, the shared strings, the worksheet's relationships, the workbook part and a
// drawing, which are packed into a well-formed zip so that mutations reach the XML rather than
// the CRC check. The worksheet and its relationships are stored twice (sheet1 and sheet2; the
// default workbook names only sheet1), so a workbook part can make two sheets share a drawing.
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "exercise.h"

namespace {

const char* const TYPES =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";
const char* const ROOT_RELS =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";
// The ids are what a workbook part refers to in r:id. A fuzzed workbook part reaches the second
// worksheet through rId3, which the default one leaves unused.
const char* const WORKBOOK_RELS =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
    "Target=\"sharedStrings.xml\"/>"
    "<Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet2.xml\"/></Relationships>";
const char* const WORKBOOK =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";

// Packs name and content pairs into a new zip; false means that no usable package was written.
// libzip reads the buffers only in zip_close and does not copy them before, so `entries` must stay
// alive and unchanged until then.
bool write_package(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
    int error = 0;
    // ZIP_TRUNCATE drops the entries of the previous input, since the same path is used for each
    // one.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    for (const auto& [name, content] : entries) {
        // The final 0 leaves the buffer owned by the string, so libzip does not free it.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, 0) < 0) {
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The paths are built once per process and reused for each input; the process id keeps
    // parallel fuzzing processes apart.
    static const std::string dir = std::filesystem::temp_directory_path().string();
    static const std::string input =
        dir + "/xlsx_parts_fuzz_" + std::to_string(::getpid()) + "_in.xlsx";
    static const std::string output =
        dir + "/xlsx_parts_fuzz_" + std::to_string(::getpid()) + "_out.xlsx";
    std::vector<std::string> parts;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view SEPARATOR = "\n--8<--\n";
    // At most four cuts are made, so a fifth separator stays inside the drawing part.
    while (parts.size() < 4) {
        const auto at = rest.find(SEPARATOR);
        if (at == std::string_view::npos) break;
        parts.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + SEPARATOR.size());
    }
    parts.emplace_back(rest);
    // Parts the input did not reach become empty. An input of "A", one separator and "B" gives A
    // as the worksheet, B as the shared strings and three empty parts. There are never more than
    // five, so nothing is cut off here.
    parts.resize(5);
    // An empty workbook or shared strings part gets a minimal default, so a bare worksheet is
    // already a useful input. The worksheet itself has no default and is stored even when empty.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"[Content_Types].xml", TYPES},
        {"_rels/.rels", ROOT_RELS},
        {"xl/workbook.xml", parts[3].empty() ? WORKBOOK : parts[3]},
        {"xl/_rels/workbook.xml.rels", WORKBOOK_RELS},
        {"xl/worksheets/sheet1.xml", parts[0]},
        {"xl/worksheets/sheet2.xml", parts[0]},
        {"xl/sharedStrings.xml", parts[1].empty() ? "<sst/>" : parts[1]},
    };
    // Left out when empty, so that sheets without a relationships part are exercised too.
    if (!parts[2].empty()) {
        entries.emplace_back("xl/worksheets/_rels/sheet1.xml.rels", parts[2]);
        entries.emplace_back("xl/worksheets/_rels/sheet2.xml.rels", parts[2]);
    }
    // No fixed part points to the drawing; it takes a relationship from the input to lead there.
    if (!parts[4].empty()) entries.emplace_back("xl/drawings/drawing1.xml", parts[4]);
    // A package that could not be written says nothing about the loader, so the input is passed
    // over.
    if (!write_package(input, entries)) return 0;
    exercise_workbook(input, output);
    return 0;
}
