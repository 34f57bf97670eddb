/*
 * Puts one file through a load, edit, save and reload cycle. Mixed edits are made from inside the
 * walk and fixed ones after it, and the second load then reads what the first book saved. Only
 * xlsx::Error is swallowed; an exception of another type reaches the fuzzer.
 */
#pragma once
// What both fuzzers do with a file: load it, walk every sheet editing as the pass does, save,
// and load and walk the result. Every failure must be an xlsx::Error.
#include <filesystem>
#include <string>

#include "xlsx/workbook.h"

inline void exercise_workbook(const std::filesystem::path& input,
                              const std::filesystem::path& output) {
    try {
        auto book = xlsx::Workbook::load(input);
        for (std::size_t i = 0; i < book.sheet_count(); ++i) {
            auto& sheet = book.sheet(i);
            std::size_t visited = 0;
            sheet.walk([&](const xlsx::Cell& cell) {
                if (sheet.is_chartsheet()) return;
                // The counter rises first, so a sheet's first cell takes case 1 and its fourth
                // case 0.
                switch (++visited % 4) {
                    case 0:
                        sheet.set_cell_text(cell.row, cell.column, "");
                        break;
                    case 1:
                        // The comparison adds 1 or 0: the edit lands one column ahead of the walk,
                        // but stays in place at the last column, 16384.
                        sheet.set_cell_text(cell.row, cell.column + (cell.column < 16384), "t<&>");
                        break;
                    case 2:
                        sheet.set_row_height(cell.row + (cell.row < 1048576), 20);
                        break;
                    default:
                        sheet.set_column_width(cell.column, 12.5);
                        break;
                }
            });
            if (!sheet.is_chartsheet()) {
                sheet.set_cell_text(1, 1, "first");
                // The last cell of the xlsx grid.
                sheet.set_cell_text(1048576, 16384, "last");
                sheet.set_column_width(3, 7);
                sheet.add_picture(3, 3, std::string("\xFF\xD8\xFF", 3), core::PictureFormat::Jpeg,
                                  5, 5);
            }
            sheet.set_view("B2", "C3", "C3:D4 E5");
        }
        // Without the check, the unsigned subtraction would wrap around for a book with no sheets.
        if (book.sheet_count() > 0) book.set_active_sheet(book.sheet_count() - 1);
        book.save(output);
        auto again = xlsx::Workbook::load(output);
        for (std::size_t i = 0; i < again.sheet_count(); ++i)
            again.sheet(i).walk([](const xlsx::Cell&) {});
    } catch (const xlsx::Error&) {
    }
}
