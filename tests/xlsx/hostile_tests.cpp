// Packages that real producers and hostile authors write: unusual zips, deep drawings, shared
// parts, odd encodings.
#include <gtest/gtest.h>

#include <algorithm>

#include "helpers.h"
#include "xlsx/fixtures.h"
#include "xlsx/workbook.h"

namespace {

namespace fx = xlsx_fixtures;
using Entries = std::vector<std::pair<std::string, std::string>>;

const char* const SHEET_RELS_WITH_DRAWING =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing\" "
    "Target=\"../drawings/drawing1.xml\"/></Relationships>";

std::string sheet_with_drawing() {
    return fx::worksheet_xml(
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c></row>"
        "</sheetData><drawing r:id=\"rId1\"/>");
}

std::map<std::string, std::string> entry_map(const std::filesystem::path& path) {
    std::map<std::string, std::string> map;
    for (auto& [name, content] : fx::read_entries(path)) map[name] = std::move(content);
    return map;
}

// A group shape nested `depth` levels deep around one picture whose object id is 41.
std::string deep_drawing(std::size_t depth) {
    std::string xml =
        "<xdr:wsDr "
        "xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><xdr:absoluteAnchor>";
    xml.reserve(depth * 24 + 400);
    for (std::size_t i = 0; i < depth; ++i) xml += "<xdr:grpSp>";
    xml += "<xdr:sp><xdr:nvSpPr><xdr:cNvPr id=\"41\" name=\"deep\"/></xdr:nvSpPr></xdr:sp>";
    for (std::size_t i = 0; i < depth; ++i) xml += "</xdr:grpSp>";
    xml += "<xdr:clientData/></xdr:absoluteAnchor></xdr:wsDr>";
    return xml;
}

TEST(XlsxHostile, PictureJoinsADeeplyNestedDrawing) {
    TempDir dir;
    const auto input = dir / "deep.xlsx";
    // Far deeper than any stack holds one call per level.
    Entries entries = fx::minimal_package(sheet_with_drawing(), {}, SHEET_RELS_WITH_DRAWING);
    entries.emplace_back("xl/drawings/drawing1.xml", deep_drawing(500000));
    fx::write_package(input, entries);
    auto book = xlsx::Workbook::load(input);
    book.sheet(0).add_picture(2, 2, fx::make_png(2, 2), xlsx::ImageFormat::Png, 2, 2);
    const auto output = dir / "out.xlsx";
    book.save(output);
    const std::string drawing = entry_map(output).at("xl/drawings/drawing1.xml");
    EXPECT_NE(drawing.find("<xdr:cNvPr id=\"42\""), std::string::npos);
}

TEST(XlsxHostile, BackslashesInEntryNamesReadAsFolders) {
    TempDir dir;
    const auto input = dir / "backslash.xlsx";
    Entries entries = fx::minimal_package(fx::worksheet_xml(
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
        "</sheetData>"));
    for (auto& [name, content] : entries) std::replace(name.begin(), name.end(), '/', '\\');
    fx::write_raw_zip(input, entries);
    auto book = xlsx::Workbook::load(input);
    ASSERT_EQ(book.sheet_count(), 1u);
    EXPECT_EQ(walk_all(book.sheet(0)).at("A1").value, "x");
    book.sheet(0).set_cell_text(1, 1, "y");
    book.sheet(0).add_picture(2, 2, fx::make_png(2, 2), xlsx::ImageFormat::Png, 2, 2);
    const auto output = dir / "out.xlsx";
    book.save(output);
    for (const auto& [name, content] : fx::read_entries(output))
        EXPECT_EQ(name.find('\\'), std::string::npos) << name;
    auto again = xlsx::Workbook::load(output);
    EXPECT_EQ(walk_all(again.sheet(0)).at("A1").value, "y");
}

TEST(XlsxHostile, DuplicateEntryNamesAreNamed) {
    TempDir dir;
    const std::string sheet = fx::worksheet_xml("<sheetData/>");
    // The same name twice, and two names that differ only in their separator.
    for (const char* second : {"xl/worksheets/sheet1.xml", "xl\\worksheets\\sheet1.xml"}) {
        Entries entries = fx::minimal_package(sheet);
        entries.emplace_back(second, sheet);
        const auto input = dir / "dup.xlsx";
        fx::write_raw_zip(input, entries);
        try {
            xlsx::Workbook::load(input);
            ADD_FAILURE() << "loaded " << second;
        } catch (const xlsx::Error& e) {
            EXPECT_NE(std::string(e.what()).find("two entries named \"xl/worksheets/sheet1.xml\""),
                      std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
