/*
 * Gets a workbook's contents as JSON by running a Python script on it as a shell command and
 * parsing what the command put out. A missing interpreter or a non-zero status ends in an
 * exception.
 */
#include "xlsx/openpyxl.h"

#include <stdexcept>

#include "core/paths.h"
#include "xlsx/command.h"

namespace xlsx_fixtures {

const char* python_interpreter() { return VELTRANO_PYTHON; }

nlohmann::json openpyxl_dump(const std::filesystem::path& workbook) {
    const std::string python = python_interpreter();
    if (python.empty()) {
        throw std::runtime_error("no Python interpreter with openpyxl was found at configure time");
    }
    // Each part is quoted on its own, so a path with spaces stays one argument.
    const std::string command = shell_quote(python) + " " + shell_quote(XLSX_TEST_DUMP_SCRIPT) +
                                " " + shell_quote(core::to_utf8(workbook));
    std::string output;
    if (run_command(command, output) != 0) {
        throw std::runtime_error("openpyxl could not read " + core::to_utf8(workbook) + ":\n" +
                                 output);
    }
    return nlohmann::json::parse(output);
}

}  // namespace xlsx_fixtures
