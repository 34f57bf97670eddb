/*
 * Runs a Node script on a workbook and turns its output, one JSON object per line, into
 * ReadPicture values. The picture bytes do not travel in the output: each line names a file, which
 * is read back from disk.
 */
#include "xlsx/excelize.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "core/paths.h"
#include "xlsx/command.h"
#include "xlsx/fixtures.h"

namespace xlsx_fixtures {

std::vector<ReadPicture> excelize_pictures(const std::filesystem::path& workbook,
                                           const std::filesystem::path& scratch) {
    const std::string node = VELTRANO_NODE;
    if (node.empty()) {
        throw std::runtime_error("no Node was found at configure time");
    }
    const std::string command = shell_quote(node) + " " + shell_quote(EXCELIZE_READER) + " " +
                                shell_quote(core::to_utf8(workbook)) + " " +
                                shell_quote(core::to_utf8(scratch));
    std::string output;
    if (run_command(command, output) != 0) {
        throw std::runtime_error("excelize could not read " + core::to_utf8(workbook) + ":\n" +
                                 output);
    }
    std::vector<ReadPicture> pictures;
    std::istringstream lines(output);
    // Standard error is joined to this text, so any non-empty line that is not JSON makes parse
    // throw.
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        const nlohmann::json entry = nlohmann::json::parse(line);
        // at() throws when a key is absent, so an incomplete line never becomes a half-filled
        // picture.
        pictures.push_back({entry.at("sheet"), entry.at("cell"), entry.at("placement"),
                            entry.at("alt_text"),
                            read_file(core::to_path(entry.at("file").get<std::string>()))});
    }
    return pictures;
}

}  // namespace xlsx_fixtures
