// Feeds arbitrary bytes to the loader as a workbook file, then walks, edits and saves what
// loads: every failure must be an xlsx::Error, never a crash, hang or leak.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "xlsx/workbook.h"

namespace {
std::filesystem::path scratch(const char* name) {
    return std::filesystem::temp_directory_path() / ("xlsx_fuzz_" + std::to_string(::getpid()) + name);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto input = scratch("_in.xlsx");
    static const auto output = scratch("_out.xlsx");
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        auto book = xlsx::Workbook::load(input);
        for (std::size_t i = 0; i < book.sheet_count(); ++i) {
            auto& sheet = book.sheet(i);
            std::size_t visited = 0;
            sheet.walk([&](const xlsx::Cell& cell) {
                if (++visited % 7 == 1 && !sheet.is_chartsheet()) {
                    sheet.set_cell_text(cell.row, cell.column, visited % 2 ? "" : "x<&>");
                    sheet.set_row_height(cell.row, 15);
                    sheet.set_column_width(cell.column, 9.5);
                }
            });
            if (!sheet.is_chartsheet()) {
                sheet.add_picture(2, 2, std::string("\x89PNG\r\n\x1A\n", 8), xlsx::ImageFormat::Png, 10, 10);
            }
            sheet.set_view("A1", "A1", "A1");
        }
        if (book.sheet_count() > 0) book.set_active_sheet(0);
        book.save(output);
        auto again = xlsx::Workbook::load(output);
        for (std::size_t i = 0; i < again.sheet_count(); ++i) again.sheet(i).walk([](const xlsx::Cell&) {});
    } catch (const xlsx::Error&) {
    }
    return 0;
}
