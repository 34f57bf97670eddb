#include "xlsx/openpyxl.h"

#include <cstdio>
#include <stdexcept>

#include "core/paths.h"

namespace xlsx_fixtures {

namespace {

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

const char* python_interpreter() { return VELTRANO_PYTHON; }

nlohmann::json openpyxl_dump(const std::filesystem::path& workbook) {
    const std::string python = python_interpreter();
    if (python.empty())
        throw std::runtime_error("no Python interpreter with openpyxl was found at configure time");
    const std::string command = quote(python) + " " + quote(XLSX_TEST_DUMP_SCRIPT) + " " +
                                quote(core::to_utf8(workbook)) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + python);
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0)
        throw std::runtime_error("openpyxl could not read " + core::to_utf8(workbook) + ":\n" +
                                 output);
    return nlohmann::json::parse(output);
}

}  // namespace xlsx_fixtures
