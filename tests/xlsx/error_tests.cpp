// Every broken input ends in xlsx::Error with a clear text, and the input file is not touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "helpers.h"
#include "xlsx/fixtures.h"
#include "xlsx/package.h"
#include "xlsx/sheet_stream.h"
#include "xlsx/workbook.h"

namespace {

namespace fx = xlsx_fixtures;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Opens in binary mode so the bytes land on disk unchanged, and replaces what the path held
// before; the truncated case relies on that to overwrite its own full workbook.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Takes the entries by value, so the caller's list stays as it was. A name that matches no entry
// changes nothing and adds nothing; the package would then stay intact and its case would fail
// with "loaded without an error".
Entries with_part(Entries entries, const std::string& name, const std::string& content) {
    for (auto& [entry, text] : entries) {
        if (entry == name) {
            text = content;
        }
    }
    return entries;
}

// Works on its own copy as well, and an unknown name removes nothing. Relationships and content
// types that point at the removed part stay behind, which is what leaves a dangling reference for
// the loader to report.
Entries without_part(Entries entries, const std::string& name) {
    std::erase_if(entries, [&](const auto& entry) { return entry.first == name; });
    return entries;
}

// The cells go in as raw markup, without escaping, and always under row 1. An empty string gives a
// row without cells.
std::string sheet_with(const std::string& cells) {
    return fx::worksheet_xml("<sheetData><row r=\"1\">" + cells + "</row></sheetData>");
}

// One row of the table: how to make the bad file and which text the error must hold. The name also
// becomes the file name, so it may only use characters that a path component allows.
struct BrokenCase {
    const char* name;
    // Creates the file at the given path. Most of these lambdas capture the test's local strings
    // by reference, so the table must not outlive them.
    std::function<void(const std::filesystem::path&)> write;
    const char* message;  // part of the error text
};

TEST(XlsxErrors, BrokenInputsGiveClearErrors) {
    // The two cases built on this prefix expect errors about encrypted and legacy workbooks
    // instead of "no zip archive".
    const std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    const std::string ok_sheet = sheet_with("<c r=\"A1\"><v>1</v></c>");
    const std::string sst =
        "<sst "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>a</t></si></"
        "sst>";
    const std::vector<BrokenCase> cases = {
        {"not a zip", [](const auto& p) { write_bytes(p, "name,value\nhello,1\n"); },
         "no zip archive"},
        {"empty file", [](const auto& p) { write_bytes(p, ""); }, "empty"},
        {"truncated",
         [](const auto& p) {
             // A valid workbook is written first, then cut to half its bytes. A zip keeps its
             // central directory at the end, so the cut removes it while the start still looks
             // like a zip; hence "truncated" and not "no zip archive".
             fx::write_rich_workbook(p);
             const std::string bytes = fx::read_file(p);
             write_bytes(p, bytes.substr(0, bytes.size() / 2));
         },
         "truncated"},
        {"encrypted workbook",
         [&](const auto& p) {
             // The marker text starts at byte 4104 (8 + 4096), so looking at the first 4 KiB alone
             // would not reach it. The next case puts its own marker at byte 512 (8 + 504) and
             // expects a shorter text, which this message contains too.
             write_bytes(p, compound + std::string(4096, '\0') + "EncryptedPackage");
         },
         "encrypted workbook or a legacy .xls"},
        {"legacy xls renamed",
         [&](const auto& p) { write_bytes(p, compound + std::string(504, '\0') + "Workbook"); },
         "legacy .xls"},
        {"no workbook relationship",
         [&](const auto& p) {
             fx::write_package(p, without_part(fx::minimal_package(ok_sheet), "_rels/.rels"));
         },
         "names no workbook part"},
        {"missing workbook part",
         [&](const auto& p) {
             // The package relationship still names the workbook here, so the loader gets one step
             // further than in the case before and can say which part it was looking for.
             fx::write_package(p, without_part(fx::minimal_package(ok_sheet), "xl/workbook.xml"));
         },
         "xl/workbook.xml is missing"},
        {"missing sheet part",
         [&](const auto& p) {
             // The message must give both the part and the sheet's own name, since a user knows
             // the sheet and not the path inside the zip.
             fx::write_package(
                 p, without_part(fx::minimal_package(ok_sheet), "xl/worksheets/sheet1.xml"));
         },
         "xl/worksheets/sheet1.xml of the sheet \"Sheet1\" is missing"},
        {"malformed workbook XML",
         [&](const auto& p) {
             fx::write_package(p, with_part(fx::minimal_package(ok_sheet), "xl/workbook.xml",
                                            "<workbook><sheets>"));
         },
         "malformed XML in xl/workbook.xml"},
        {"malformed sheet XML",
         [&](const auto& p) {
             // The test only calls load and never walks the cells, so this and the cell cases
             // below also pin down that sheet content is checked during the load itself.
             fx::write_package(
                 p, fx::minimal_package(fx::worksheet_xml("<sheetData><row></sheetData>")));
         },
         "malformed XML in xl/worksheets/sheet1.xml"},
        {"document type declaration",
         [&](const auto& p) {
             // Expanding b would give just 16 characters (4 times "aaaa"), so the refusal has to
             // come from the declaration and not from the size of the expansion.
             fx::write_package(
                 p, fx::minimal_package(
                        "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaa\">"
                        "<!ENTITY b \"&a;&a;&a;&a;\">]><worksheet><sheetData/></worksheet>"));
         },
         "document type declarations are not allowed"},
        {"shared-string index out of range",
         [&](const auto& p) {
             // The table holds one string, so index 0 is the last valid one and 1 is the first
             // past the end.
             fx::write_package(
                 p, fx::minimal_package(sheet_with("<c r=\"A1\" t=\"s\"><v>1</v></c>"), sst));
         },
         "shared-string index out of range"},
        {"shared string without a table",
         [&](const auto& p) {
             // No table is passed, so even index 0 has nothing to point at; it must give the same
             // error as an index past the end.
             fx::write_package(p,
                               fx::minimal_package(sheet_with("<c r=\"A1\" t=\"s\"><v>0</v></c>")));
         },
         "shared-string index out of range"},
        {"bad cell reference",
         [&](const auto& p) {
             fx::write_package(p, fx::minimal_package(sheet_with("<c r=\"A0\"><v>1</v></c>")));
         },
         "bad cell reference \"A0\""},
        {"cell beyond the last column",
         [&](const auto& p) {
             // XFD, column 16384, is the last column of the format; XFE is 16385.
             fx::write_package(p, fx::minimal_package(sheet_with("<c r=\"XFE1\"><v>1</v></c>")));
         },
         "bad cell reference \"XFE1\""},
        {"bad row number",
         [&](const auto& p) {
             // The last row is 1048576 (2 to the power of 20); this is one more. The row has no
             // cells, so its number must be checked on its own.
             fx::write_package(p, fx::minimal_package(fx::worksheet_xml(
                                      "<sheetData><row r=\"1048577\"/></sheetData>")));
         },
         "bad row number"},
        {"bad hyperlink reference",
         [&](const auto& p) {
             fx::write_package(p, fx::minimal_package(fx::worksheet_xml(
                                      "<sheetData/><hyperlinks><hyperlink ref=\"1A\" "
                                      "location=\"x\"/></hyperlinks>")));
         },
         "bad cell reference \"1A\""},
        {"more shared strings claimed than any real workbook holds",
         [&](const auto& p) {
             // The sheet uses no shared string and the table holds one empty item, so only the
             // claimed count can trigger this. The limit in the message, 67108864, is 64 times
             // 1048576.
             fx::write_package(
                 p, fx::minimal_package(sheet_with(""),
                                        "<sst xmlns=\"http://schemas.openxmlformats.org/"
                                        "spreadsheetml/2006/main\" uniqueCount=\"4000000000\">"
                                        "<si/></sst>"));
         },
         "holds more than 67108864 shared strings"},
        {"zip bomb",
         [&](const auto& p) {
             // 48 MiB of spaces between elements is legal XML and far below the 2048 MiB allowed
             // for one part, so neither malformed markup nor plain size explains this refusal.
             fx::write_package(p, fx::minimal_package(fx::worksheet_xml(
                                      std::string(48u << 20, ' ') + "<sheetData/>")));
         },
         "zip bomb"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".xlsx");
        c.write(path);
        // Read after the case has written its file and before the load, so the comparison at the
        // end of the loop covers exactly what the load did.
        const std::string before = fx::read_file(path);
        try {
            // ADD_FAILURE does not stop the test, so the remaining cases still run. An exception
            // of a type other than xlsx::Error is not caught here and ends the whole test as
            // failed.
            xlsx::Workbook::load(path);
            ADD_FAILURE() << "loaded without an error";
        } catch (const xlsx::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(fx::read_file(path), before);
    }
    try {
        // Nothing creates this file. The message must carry the Chinese name intact, which a lossy
        // path conversion would break.
        xlsx::Workbook::load(dir / "缺少.xlsx");
        ADD_FAILURE() << "a missing file loaded";
    } catch (const xlsx::Error& e) {
        EXPECT_NE(std::string(e.what()).find("缺少.xlsx"), std::string::npos) << e.what();
    }
}

// Shared strings are counted as they are read: one past the limit refuses the workbook, whatever
// the part claimed.
TEST(XlsxErrors, SharedStringsBeyondTheLimitAreRefusedAsTheyCome) {
    TempDir dir;
    const auto path = dir / "dense.xlsx";
    // Five items against a claim of one. Four are empty, and they have to count like the one with
    // text.
    fx::write_package(path, fx::minimal_package(sheet_with(""),
                                                "<sst xmlns=\"http://schemas.openxmlformats.org/"
                                                "spreadsheetml/2006/main\" uniqueCount=\"1\">"
                                                "<si/><si/><si><t>c</t></si><si/><si/></sst>"));
    // Opens the package directly to call the reader with a small limit of its own; through
    // Workbook::load the test would need millions of strings.
    const xlsx::detail::Package package(path);
    const auto index = package.find("xl/sharedStrings.xml");
    // Stops the test here because the index is dereferenced below.
    ASSERT_TRUE(index);
    // The limit is inclusive: five items under a limit of 5 are read in full, while a limit of 4
    // fails on the fifth.
    EXPECT_EQ(xlsx::detail::read_shared_strings(package, *index, 5).size(), 5u);
    try {
        xlsx::detail::read_shared_strings(package, *index, 4);
        ADD_FAILURE() << "read beyond the limit";
    } catch (const xlsx::RefusedError& e) {
        EXPECT_NE(std::string(e.what()).find("holds more than 4 shared strings"), std::string::npos)
            << e.what();
    }
}

// A workbook under a folder and file name in Chinese loads and saves.
TEST(XlsxErrors, NonAsciiPathsWork) {
    TempDir dir;
    std::filesystem::create_directories(dir / "原图");
    const auto path = dir / "原图/工作簿 一.xlsx";
    fx::write_workbook(path, {{"表", {fx::text(1, 1, "x")}}});
    auto book = xlsx::Workbook::load(path);
    // The edit gives the save something to write. The result goes to a new name because save
    // refuses a path that is already taken.
    book.sheet(0).set_cell_text(1, 1, "y");
    EXPECT_NO_THROW(book.save(dir / "原图/结果.xlsx"));
    EXPECT_NO_THROW(xlsx::Workbook::load(dir / "原图/结果.xlsx"));
}

}  // namespace

namespace {

// A sheet part declared in another encoding loads, but editing it is refused with a clear
// error (the raised error crosses the streaming editor's callbacks), and nothing is written.
// Refused at load, before a run spends its downloads on a workbook it cannot save.
TEST(XlsxErrors, LoadRefusesASheetItCannotEdit) {
    TempDir dir;
    const auto input = dir / "latin1.xlsx";
    // All the bytes are plain ASCII and would read the same as UTF-8, so the declared encoding
    // alone causes the refusal.
    fx::write_package(
        input,
        fx::minimal_package(
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
            "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>"));
    // If the load succeeds, load_error records a failure and returns an empty string, so the check
    // below fails as well.
    const std::string error = load_error(input);
    EXPECT_NE(error.find("an encoding other than UTF-8"), std::string::npos) << error;
}

// Found by fuzzing: markup the loader does not read (a second sheetData) is passed through as
// it is, even when it would not parse as cells.
TEST(XlsxSave, MarkupTheLoaderIgnoresIsPassedThrough) {
    TempDir dir;
    const auto input = dir / "two.xlsx";
    // "B3%%" is no valid cell reference, so reading this block as cells would fail the load.
    const std::string second =
        "<sheetData><row r=\"3\"><c r=\"B3%%\"><v>1</v></c></row></sheetData>";
    fx::write_package(
        input, fx::minimal_package(fx::worksheet_xml(
                   "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>" + second)));
    auto book = xlsx::Workbook::load(input);
    book.sheet(0).set_cell_text(1, 1, "x");
    // Row 3, column 2 is B3, the spot the ignored block seems to fill. The first sheetData has no
    // row 3, so the save must add the row there and leave the second block alone.
    book.sheet(0).set_cell_text(3, 2, "y");
    const auto output = dir / "out.xlsx";
    book.save(output);
    const auto entries = fx::read_entries(output);
    const auto sheet = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
        return e.first == "xl/worksheets/sheet1.xml";
    });
    ASSERT_NE(sheet, entries.end());
    // Searches for the whole block as one string, so even a change in its spacing or attribute
    // order would fail.
    EXPECT_NE(sheet->second.find(second), std::string::npos) << sheet->second;
    EXPECT_EQ(walk_all(xlsx::Workbook::load(output).sheet(0)).at("B3").value, "y");
}

}  // namespace
