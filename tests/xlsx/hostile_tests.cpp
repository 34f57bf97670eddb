// Packages that real producers and hostile authors write: unusual zips, deep drawings, shared
// parts, odd encodings.
#include <gtest/gtest.h>

#include <algorithm>

#include <pugixml.hpp>

#include "helpers.h"
#include "xlsx/cell_pictures.h"
#include "xlsx/fixtures.h"
#include "xlsx/openpyxl.h"
#include "xlsx/workbook.h"

namespace {

namespace fx = xlsx_fixtures;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Id rId1 must match the r:id in sheet_with_drawing. The target is relative to xl/worksheets, so
// it leads to xl/drawings/drawing1.xml, which the caller has to add to the package.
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

// Order is lost, and of two entries with the same name the last one wins. Checks that need each
// entry as stored go through read_entries instead.
std::map<std::string, std::string> entry_map(const std::filesystem::path& path) {
    std::map<std::string, std::string> map;
    for (auto& [name, content] : fx::read_entries(path)) {
        map[name] = std::move(content);
    }
    return map;
}

// A group shape nested `depth` levels deep around one picture whose object id is 41.
std::string deep_drawing(std::size_t depth) {
    std::string xml =
        "<xdr:wsDr "
        "xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><xdr:absoluteAnchor>";
    // One level takes 23 bytes, 11 for the opening tag and 12 for the closing one. Reserving 24
    // per level plus 400 leaves room for the wrapper, so the string does not keep growing: 500000
    // levels reserve 12,000,400 bytes.
    xml.reserve(depth * 24 + 400);
    for (std::size_t i = 0; i < depth; ++i) {
        xml += "<xdr:grpSp>";
    }
    xml += "<xdr:sp><xdr:nvSpPr><xdr:cNvPr id=\"41\" name=\"deep\"/></xdr:nvSpPr></xdr:sp>";
    for (std::size_t i = 0; i < depth; ++i) {
        xml += "</xdr:grpSp>";
    }
    xml += "<xdr:clientData/></xdr:absoluteAnchor></xdr:wsDr>";
    return xml;
}

TEST(XlsxHostile, PictureJoinsADeeplyNestedDrawing) {
    TempDir dir;
    const auto input = dir / "deep.xlsx";
    // Far deeper than any stack holds one call per level.
    Entries entries = fx::minimal_package(sheet_with_drawing(), {}, SHEET_RELS_WITH_DRAWING);
    // Reading, searching or freeing this tree with one recursive call per level would overflow the
    // stack, so the test passes only if the load and the save get by without that.
    entries.emplace_back("xl/drawings/drawing1.xml", deep_drawing(500000));
    fx::write_package(input, entries);
    auto book = xlsx::Workbook::load(input);
    book.sheet(0).add_picture(2, 2, fx::make_png(2, 2), core::PictureFormat::Png, 2, 2);
    const auto output = dir / "out.xlsx";
    book.save(output);
    const std::string drawing = entry_map(output).at("xl/drawings/drawing1.xml");
    // The only object id in the drawing is 41, at the very bottom of the nesting. Getting 42 for
    // the new picture shows that the save found it there and took the next number, so ids stay
    // unique.
    EXPECT_NE(drawing.find("<xdr:cNvPr id=\"42\""), std::string::npos);
}

TEST(XlsxHostile, BackslashesInEntryNamesReadAsFolders) {
    TempDir dir;
    const auto input = dir / "backslash.xlsx";
    Entries entries = fx::minimal_package(fx::worksheet_xml(
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
        "</sheetData>"));
    // Only the entry names change; relationship targets inside the parts keep their forward
    // slashes. The loader has to match the two forms to find any part at all.
    for (auto& [name, content] : entries) {
        std::replace(name.begin(), name.end(), '/', '\\');
    }
    fx::write_raw_zip(input, entries);
    auto book = xlsx::Workbook::load(input);
    ASSERT_EQ(book.sheet_count(), 1u);
    EXPECT_EQ(walk_all(book.sheet(0)).at("A1").value, "x");
    book.sheet(0).set_cell_text(1, 1, "y");
    // The text edit rewrites a part that was read under a backslash name, and the picture brings
    // in new parts, so the check on the output names covers both kinds.
    book.sheet(0).add_picture(2, 2, fx::make_png(2, 2), core::PictureFormat::Png, 2, 2);
    const auto output = dir / "out.xlsx";
    book.save(output);
    for (const auto& [name, content] : fx::read_entries(output)) {
        EXPECT_EQ(name.find('\\'), std::string::npos) << name;
    }
    auto again = xlsx::Workbook::load(output);
    EXPECT_EQ(walk_all(again.sheet(0)).at("A1").value, "y");
}

TEST(XlsxHostile, DuplicateEntryNamesAreNamed) {
    TempDir dir;
    const std::string sheet = fx::worksheet_xml("<sheetData/>");
    // The same name twice, and two names that differ only in their separator.
    for (const char* second : {"xl/worksheets/sheet1.xml", "xl\\worksheets\\sheet1.xml"}) {
        // The package already holds this sheet part, so the entry added below is its second copy,
        // with identical content. The match in names is enough for the refusal.
        Entries entries = fx::minimal_package(sheet);
        entries.emplace_back(second, sheet);
        const auto input = dir / "dup.xlsx";
        fx::write_raw_zip(input, entries);
        try {
            xlsx::Workbook::load(input);
            ADD_FAILURE() << "loaded " << second;
        } catch (const xlsx::Error& e) {
            // The expected text has forward slashes in both rounds, so names must be brought to
            // one form before they are compared and reported.
            EXPECT_NE(std::string(e.what()).find("two entries named \"xl/worksheets/sheet1.xml\""),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(XlsxColumns, StoredWidthsComeFromColRanges) {
    TempDir dir;
    const auto input = dir / "cols.xlsx";
    // Four kinds of range: a normal one over columns 2 to 4, a hidden column stored with width 0,
    // one whose min 9 is above its max 7, and one that carries a style but no width.
    fx::write_package(input, fx::minimal_package(fx::worksheet_xml(
                                 "<cols><col min=\"2\" max=\"4\" width=\"30.5\" customWidth=\"1\"/>"
                                 "<col min=\"6\" max=\"6\" width=\"0\" hidden=\"1\"/>"
                                 "<col min=\"9\" max=\"7\" width=\"5\"/>"
                                 "<col min=\"10\" max=\"10\" style=\"1\"/></cols><sheetData/>")));
    auto book = xlsx::Workbook::load(input);
    auto& ws = book.sheet(0);
    // No value means no stored width, which differs from a stored width of 0 as in column 6.
    // Column 8 lies between 7 and 9, yet the reversed range must not apply to it, and column 10
    // has only a style.
    const std::vector<std::pair<std::uint32_t, std::optional<double>>> expected = {
        {1, std::nullopt}, {2, 30.5},         {4, 30.5},         {5, std::nullopt},
        {6, 0.0},          {8, std::nullopt}, {10, std::nullopt}};
    for (const auto& [column, width] : expected) {
        EXPECT_EQ(ws.column_width(column), width) << column;
    }
    // Column 3 sits inside the stored range 2 to 4. Setting it must override that one column and
    // leave its neighbours at 30.5; the new width can be read back without a save.
    ws.set_column_width(3, 10);
    EXPECT_EQ(ws.column_width(3), 10.0);
    EXPECT_EQ(ws.column_width(2), 30.5);
}

TEST(XlsxSave, NeverReplacesAFileAndItsTemporaryNameIsNoLonger) {
    TempDir dir;
    const auto input = dir / "in.xlsx";
    fx::write_package(input, fx::minimal_package(fx::worksheet_xml("<sheetData/>")));
    auto book = xlsx::Workbook::load(input);
    book.sheet(0).set_cell_text(1, 1, "new");
    const auto taken = dir / "taken.xlsx";
    fx::write_file(taken, "old");
    // The target exists, so the save must throw and leave the old content in place. The same book
    // is saved again below, so a refused save must also keep its pending edits.
    EXPECT_THROW(book.save(taken), xlsx::Error);
    EXPECT_EQ(fx::read_file(taken), "old");
    // A name of 250 bytes fits the usual limit of 255; its temporary file must fit as well.
    const auto long_name = dir / (std::string(245, 'a') + ".xlsx");
    // The name is 245 + 5 = 250 bytes. A temporary name made by adding more than 5 bytes to it
    // would pass 255 and the save would fail.
    book.save(long_name);
    EXPECT_EQ(walk_all(xlsx::Workbook::load(long_name).sheet(0)).at("A1").value, "new");
    // The three files are in.xlsx, taken.xlsx and the one with the long name. A temporary file
    // left by the refused save or by the successful one would raise the count.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 3u);  // no temporary file left behind
}

TEST(XlsxHostile, Utf16SheetIsRefusedAtLoad) {
    TempDir dir;
    const std::string body =
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
        "</sheetData>";
    std::string utf16 = "\xFF\xFE";  // little-endian, with its byte-order mark
    std::string xml = fx::worksheet_xml(body);
    // Makes the declaration agree with the bytes, so the refusal is about the encoding and not
    // about a contradiction. If the fixture had no "UTF-8" in it, replace would throw
    // out_of_range.
    xml.replace(xml.find("UTF-8"), 5, "UTF-16");
    // Each character becomes two bytes, low byte first, so '<' turns into 3C 00. This holds only
    // because the XML is pure ASCII.
    for (char c : xml) {
        utf16 += c;
        utf16 += '\0';
    }
    const auto input = dir / "utf16.xlsx";
    fx::write_package(input, fx::minimal_package(utf16));
    const std::string error = load_error(input);
    EXPECT_NE(error.find("an encoding other than UTF-8"), std::string::npos) << error;
}

// Several <sheet> entries naming one part: the part is read once and edited once.
TEST(XlsxHostile, SheetsSharingOnePart) {
    TempDir dir;
    const auto input = dir / "shared.xlsx";
    Entries entries = fx::minimal_package(
        fx::worksheet_xml("<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is>"
                          "</c></row></sheetData><hyperlinks><hyperlink ref=\"A1\" r:id=\"rId9\"/>"
                          "</hyperlinks>"),
        {},
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId9\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
        "Target=\"https://example.com/a.png\" TargetMode=\"External\"/></Relationships>");
    for (auto& [name, content] : entries) {
        if (name != "xl/workbook.xml") {
            continue;
        }
        // Must match the fixture's markup exactly, or replace throws out_of_range. Both added
        // sheets have their own name and sheetId but reuse rId1, which is what makes all three
        // lead to one part.
        const std::string first = "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>";
        content.replace(content.find(first), first.size(),
                        first + "<sheet name=\"Again\" sheetId=\"2\" r:id=\"rId1\"/>" +
                            "<sheet name=\"More\" sheetId=\"3\" r:id=\"rId1\"/>");
    }
    fx::write_package(input, entries);
    auto book = xlsx::Workbook::load(input);
    ASSERT_EQ(book.sheet_count(), 3u);
    const auto cells = walk_all(book.sheet(0));
    // Stops the test if the link is absent, since the next line dereferences it.
    ASSERT_TRUE(cells.at("A1").hyperlink);
    EXPECT_EQ(cells.at("A1").hyperlink->target, "https://example.com/a.png");
    EXPECT_TRUE(walk_all(book.sheet(1)).empty());  // the same cells, visited through "Sheet1"
    // Cells can be edited only through the first sheet that names the part. An edit through
    // another one throws instead of competing with it for the same bytes.
    EXPECT_THROW(book.sheet(1).set_cell_text(1, 1, "y"), xlsx::Error);
    book.sheet(0).set_cell_text(1, 1, "");
    book.sheet(0).add_picture(1, 1, fx::make_png(2, 2), core::PictureFormat::Png, 2, 2);
    // Unlike cell edits, setting a view must be accepted on every sheet, including those that
    // share their part.
    for (std::size_t i = 0; i < 3; ++i) {
        book.sheet(i).set_view("A1", "A1", "A1");
    }
    // Sheet 1 is "Again", a sharer, so its selected mark has to end up in the one shared part.
    book.set_active_sheet(1);
    const auto output = dir / "out.xlsx";
    book.save(output);
    const auto saved = entry_map(output);
    // One picture on one part gives one drawing; a save that went through the part once per sheet
    // could have made a second one.
    EXPECT_EQ(saved.count("xl/drawings/drawing1.xml"), 1u);
    EXPECT_EQ(saved.count("xl/drawings/drawing2.xml"), 0u);
    const std::string& sheet = saved.at("xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet.find("tabSelected=\"1\""), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<drawing r:id="), std::string::npos) << sheet;
    auto again = xlsx::Workbook::load(output);
    // Setting an empty text clears the cell. The walk must still hand out A1, with kind Empty,
    // because at() throws on a missing key.
    EXPECT_EQ(walk_all(again.sheet(0)).at("A1").kind, xlsx::CellKind::Empty);
}

// One part may inflate to 2 GiB at most, whatever its compressed size; the recorded size is
// believed only as far as the bytes bear it out.
TEST(XlsxHostile, APartRecordedBeyondTheLimitIsRefused) {
    TempDir dir;
    const auto input = dir / "big.xlsx";
    // The last argument overrides the size recorded for the shared strings: 3 GiB, or 3221225472,
    // which still fits an unsigned 32-bit field. The real part is a few dozen bytes of valid XML,
    // so the recorded size alone puts it over the limit.
    fx::write_raw_zip(input,
                      fx::minimal_package(fx::worksheet_xml("<sheetData/>"),
                                          "<sst xmlns=\"http://schemas.openxmlformats.org/"
                                          "spreadsheetml/2006/main\"><si><t>a</t></si></sst>"),
                      {{"xl/sharedStrings.xml", 3u << 30}});
    const std::string error = load_error(input);
    EXPECT_NE(error.find("xl/sharedStrings.xml inflates to more than 2048 MiB"), std::string::npos)
        << error;
}

}  // namespace

namespace {

// What a part holds after its root element that looks like markup to a search for "</": the
// save's additions must still land inside the root, and what follows it stay as it was.
struct TailCase {  // NOLINT(clang-analyzer-optin.performance.Padding): a table of a few cases
    const char* name;
    const char* part;  // the part the tail follows
    // Has to be legal after a root element, so a comment, a processing instruction or white space,
    // and contains the root's end tag as bait.
    const char* tail;
    xlsx::Placement form;
    const char* added;         // a mark of what the save adds to the part
    // Both flags decide which parts tail_package creates. If the part named above is not among
    // them, the tail is appended nowhere and the test fails.
    bool drawing = false;      // the sheet has a drawing (with relationships) already
    bool cell_images = false;  // the workbook has a WPS cell-images part already
};

const char* const RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships";

// Finds the last end tag, so it is right only while no tail is attached: a tail holds the same tag
// and would win. A missing tag makes insert throw out_of_range.
void insert_before(std::string& xml, const std::string& end_tag, const std::string& what) {
    xml.insert(xml.rfind(end_tag), what);
}

Entries tail_package(const TailCase& c) {
    // The root closes itself and has no end tag, so once a tail is added the only
    // "</Relationships>" in the part is the false one. The save has to open the root up to add to
    // it.
    const std::string empty_rels = std::string("<Relationships xmlns=\"") + RELS_NS + "\"/>";
    Entries entries = c.drawing
                          ? fx::minimal_package(sheet_with_drawing(), {}, SHEET_RELS_WITH_DRAWING)
                          : fx::minimal_package(fx::worksheet_xml("<sheetData/>"), {}, empty_rels);
    // These declarations go in before the tail is appended at the end of the function. The other
    // order would make insert_before write them into the tail.
    for (auto& [name, content] : entries) {
        if (name == "[Content_Types].xml" && c.drawing) {
            insert_before(
                content, "</Types>",
                "<Override PartName=\"/xl/drawings/drawing1.xml\" ContentType=\"application/"
                "vnd.openxmlformats-officedocument.drawing+xml\"/>");
        }
        if (name == "[Content_Types].xml" && c.cell_images) {
            insert_before(content, "</Types>",
                          "<Override PartName=\"/xl/cellimages.xml\" "
                          "ContentType=\"application/vnd.wps-officedocument.cellimage+xml\"/>");
        }
        // The target is relative to xl, so it means xl/cellimages.xml, added below. The id must
        // not collide with those the workbook already uses, such as rId1.
        if (name == "xl/_rels/workbook.xml.rels" && c.cell_images) {
            insert_before(content, "</Relationships>",
                          "<Relationship Id=\"rId9\" "
                          "Type=\"http://www.wps.cn/officeDocument/2020/cellImage\" "
                          "Target=\"cellimages.xml\"/>");
        }
    }
    if (c.drawing) {
        entries.emplace_back(
            "xl/drawings/drawing1.xml",
            "<xdr:wsDr "
            "xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
            "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"></xdr:wsDr>");
        entries.emplace_back("xl/drawings/_rels/drawing1.xml.rels", empty_rels);
    }
    if (c.cell_images) {
        entries.emplace_back(
            "xl/cellimages.xml",
            "<etc:cellImages "
            "xmlns:etc=\"http://www.wps.cn/officeDocument/2017/etCustomData\"></etc:cellImages>");
    }
    // Last step, after all parts exist, so a tail can also go to the drawing or cell-images parts
    // added just above.
    for (auto& [name, content] : entries) {
        if (name == c.part) {
            content += c.tail;
        }
    }
    return entries;
}

TEST(XlsxHostile, AdditionsLandInsideTheRootWhateverFollowsIt) {
    using P = xlsx::Placement;
    // Each row pairs a part with a placement whose save has to write into it. Floating pictures
    // touch the sheet's relationships and the drawing, Excel's form adds metadata parts, and the
    // WPS form extends cellimages.xml.
    const TailCase cases[] = {
        {"content types, comment", "[Content_Types].xml", "<!-- </Types> -->", P::Floating,
         "Extension=\"png\""},
        {"content types, instruction", "[Content_Types].xml", "<?note </Types>?>", P::Floating,
         "Extension=\"png\""},
        {"sheet relationships, self-closing", "xl/worksheets/_rels/sheet1.xml.rels",
         "<!-- </Relationships> -->", P::Floating, "relationships/drawing"},
        {"drawing", "xl/drawings/drawing1.xml", "<!-- </xdr:wsDr> -->", P::Floating,
         "<xdr:oneCellAnchor", true},
        {"drawing relationships, self-closing", "xl/drawings/_rels/drawing1.xml.rels",
         "<!--</Relationships>-->", P::Floating, "relationships/image", true},
        {"workbook relationships", "xl/_rels/workbook.xml.rels", "\n<!-- </Relationships> -->\n",
         P::Excel, "relationships/sheetMetadata"},
        {"content types, in cells", "[Content_Types].xml", "<!-- </Types> -->", P::Excel,
         "/xl/metadata.xml"},
        {"cell pictures", "xl/cellimages.xml", "<!-- </etc:cellImages> -->", P::Wps,
         "<etc:cellImage ", false, true},
    };
    for (const TailCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case: all of them save to out.xlsx, and save refuses a name that
        // exists.
        TempDir dir;
        const auto input = dir / "tail.xlsx";
        fx::write_package(input, tail_package(c));
        auto book = xlsx::Workbook::load(input);
        book.sheet(0).add_picture(2, 2, fx::make_png(3, 2), core::PictureFormat::Png, 3, 2,
                                  {c.form, "alt"});
        const auto output = dir / "out.xlsx";
        book.save(output);

        const std::string part = entry_map(output).at(c.part);
        const std::string tail = c.tail;
        // Without this, a part shorter than its tail would make the unsigned subtraction below
        // wrap around.
        ASSERT_GE(part.size(), tail.size());
        EXPECT_EQ(part.substr(part.size() - tail.size()), tail);
        // If the mark is missing, find returns npos, the largest value, so the comparison below
        // fails both for an addition that is absent and for one that landed in or after the tail.
        const auto added = part.find(c.added);
        EXPECT_LT(added, part.size() - tail.size()) << part;
        pugi::xml_document document;
        // The position alone does not prove that the addition is nested correctly, so the part
        // must parse as a whole too.
        EXPECT_TRUE(document.load_string(part.c_str()));

        const auto dump = fx::openpyxl_dump(output);
        EXPECT_EQ(dump["sheetnames"].size(), 1u);
        // openpyxl lists floating pictures among the sheet's images. Pictures in cells are stored
        // differently, so they are followed through their own parts, and exactly one must resolve
        // without problems.
        if (c.form == P::Floating) {
            EXPECT_EQ(dump["sheets"][0]["images"].size(), 1u);
        } else {
            const auto check = fx::resolve_cell_pictures(output);
            EXPECT_EQ(check.problems, std::vector<std::string>{});
            EXPECT_EQ(check.pictures.size(), 1u);
        }
        auto again = xlsx::Workbook::load(output);
        EXPECT_EQ(again.sheet_count(), 1u);
    }
}

}  // namespace
