// Whole passes that put the pictures into their cells, in Excel's form and in WPS's, over small
// workbooks; each result is read back by the resolver of the test support, which follows every
// reference and checks every rule of the chain, and by excelize, a reader that is not ours.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "core/log.h"
#include "core/paths.h"
#include "pass_support.h"
#include "processing/placement.h"
#include "processing/workbook_pass.h"
#include "xlsx/cell_pictures.h"
#include "xlsx/excelize.h"
#include "xlsx/workbook.h"

namespace xlsx {
// The tests write a small workbook, sometimes patch its package with parts the fixture writer does
// not make, run a WorkbookPass over it and inspect the package that comes out. InCellPass crosses
// the table CASES with both in-cell placements and compares two independent readings of the result
// with what the case expects. InCellMerge looks at the raw metadata XML, and InCellRefusal expects
// an exception and no download. The pictures come from a loopback site that must have its routes
// before a pass starts. Patches work on the list of package entries, so the workbook has to be
// written first and repacked afterwards.
void PrintTo(Placement placement, std::ostream* out) {
    *out << processing::placement_name(placement);
}
}  // namespace xlsx

namespace processing {
namespace {

using pass_test::FixtureSheet;
using pass_test::PictureSite;
using pass_test::RecordingObserver;
using pass_test::TempDir;
using xlsx::Placement;
namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr const char* MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* OFFICE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* DECLARATION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Returns a reference into the list, which a later emplace_back may leave dangling, so new parts
// are appended before entries are looked up. A missing entry throws and thereby fails the test.
std::string& entry(Entries& entries, const std::string& name) {
    for (auto& [entry_name, content] : entries) {
        if (entry_name == name) {
            return content;
        }
    }
    throw std::runtime_error("no entry " + name);
}

// Takes the last occurrence of the marker. With a closing tag such as </Types> the fragment
// becomes the last child of that element.
void insert_before(std::string& xml, const std::string& marker, const std::string& fragment) {
    const auto at = xml.rfind(marker);
    if (at == std::string::npos) {
        throw std::runtime_error("no " + marker);
    }
    xml.insert(at, fragment);
}

// Adds a part with its relationship from the workbook and its content type.
void add_workbook_part(Entries& entries, const std::string& part, const std::string& type,
                       const std::string& content_type, const std::string& content, int rel) {
    // part must start with "xl/": substr(3) drops it, as the target is relative to the folder of
    // xl/workbook.xml, so "xl/metadata.xml" becomes "metadata.xml". rel makes the relationship id,
    // rIdX1 for 1, and must differ between the parts added to one workbook.
    entries.emplace_back(part, content);
    insert_before(entry(entries, "xl/_rels/workbook.xml.rels"), "</Relationships>",
                  "<Relationship Id=\"rIdX" + std::to_string(rel) + "\" Type=\"" + type +
                      "\" Target=\"" + part.substr(3) + "\"/>");
    // Part names in the content types are absolute, hence the leading slash that the entry name
    // lacks.
    insert_before(entry(entries, "[Content_Types].xml"), "</Types>",
                  "<Override PartName=\"/" + part + "\" ContentType=\"" + content_type + "\"/>");
}

// Makes the first sheet's cell `ref` (written as text by the fixture) the given cell markup.
void replace_cell(Entries& entries, const std::string& ref, const std::string& markup) {
    std::string& sheet = entry(entries, "xl/worksheets/sheet1.xml");
    // The quotes around the reference keep D1 from matching D10, and the lazy match stops at the
    // first closing tag. A cell that is not there leaves the sheet unchanged without an error, so
    // the fixture must hold a text cell at ref.
    const std::regex cell("<c r=\"" + ref + "\"[^>]*>.*?</c>");
    // regex_replace gives "$" in the replacement a special meaning, so markup must not contain
    // one.
    sheet = std::regex_replace(sheet, cell, markup, std::regex_constants::format_first_only);
}

// A dynamic-array formula at D1: its cell metadata names XLDAPR, the first metadata type.
const std::string DYNAMIC_ARRAY_METADATA =
    std::string(DECLARATION) + "<metadata xmlns=\"" + MAIN +
    "\" xmlns:xda=\"http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray\">"
    "<metadataTypes count=\"1\"><metadataType name=\"XLDAPR\" minSupportedVersion=\"120000\" "
    "copy=\"1\" pasteAll=\"1\" pasteValues=\"1\" merge=\"1\" splitFirst=\"1\" rowColShift=\"1\" "
    "clearFormats=\"1\" clearComments=\"1\" assign=\"1\" coerce=\"1\" cellMeta=\"1\"/>"
    "</metadataTypes><futureMetadata name=\"XLDAPR\" count=\"1\"><bk><extLst><ext "
    "uri=\"{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}\"><xda:dynamicArrayProperties fDynamic=\"1\" "
    "fCollapsed=\"0\"/></ext></extLst></bk></futureMetadata><cellMetadata count=\"1\"><bk><rc "
    "t=\"1\" v=\"0\"/></bk></cellMetadata></metadata>";
// cm="1" counts from one and picks the first cell metadata block, whose t="1" is in turn the first
// metadata type and v="0" the first future metadata block. InCellMerge searches the result for
// this exact text.
const std::string DYNAMIC_ARRAY_CELL =
    "<c r=\"D1\" cm=\"1\"><f t=\"array\" ref=\"D1:D2\">_xlfn.SEQUENCE(2)</f><v>1</v></c>";

// The sheet must already hold a text cell at D1, as the fixtures do with "formula" at row 1,
// column 4.
void add_dynamic_array(Entries& entries) {
    add_workbook_part(
        entries, "xl/metadata.xml", std::string(OFFICE) + "/sheetMetadata",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml",
        DYNAMIC_ARRAY_METADATA, 1);
    replace_cell(entries, "D1", DYNAMIC_ARRAY_CELL);
}

// The stored picture xl/media/image1.png, as rId1 of the part whose relationships are `rels`.
void add_media_png(Entries& entries, const std::string& rels, const std::string& target,
                   const std::string& picture) {
    // The target is relative to the folder of the part that owns the relationships:
    // "../media/image1.png" from xl/richData, but "media/image1.png" from xl. The relationships
    // entry is appended as new, so the package must not have it yet.
    entries.emplace_back(
        rels, std::string(DECLARATION) +
                  "<Relationships "
                  "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"" +
                  OFFICE + "/image\" Target=\"" + target + "\"/></Relationships>");
    entries.emplace_back("xl/media/image1.png", picture);
    // A default for the extension, so it covers each .png part in the package that has no override
    // of its own.
    insert_before(entry(entries, "[Content_Types].xml"), "</Types>",
                  "<Default Extension=\"png\" ContentType=\"image/png\"/>");
}

// An in-cell picture at Z1 as Excel saves one; its structure has no Text key, so ours is added.
void add_stored_rich_value(Entries& entries, const std::string& picture) {
    const std::string rd = "http://schemas.microsoft.com/office/spreadsheetml/2017/richdata";
    // The chain starts at the cell. vm="1" is the first value metadata block, whose t="1" names
    // XLRICHVALUE and v="0" its first future metadata block; i="0" there is the first rich value.
    // That has structure 0 and the identifier 0, which is the first rel in richValueRel.xml, rId1,
    // and so xl/media/image1.png. vm and t count from one, the other indexes from zero.
    add_workbook_part(
        entries, "xl/metadata.xml", std::string(OFFICE) + "/sheetMetadata",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml",
        std::string(DECLARATION) + "<metadata xmlns=\"" + MAIN + "\" xmlns:xlrd=\"" + rd +
            "\"><metadataTypes count=\"1\"><metadataType name=\"XLRICHVALUE\" "
            "minSupportedVersion=\"120000\"/></metadataTypes><futureMetadata name=\"XLRICHVALUE\" "
            "count=\"1\"><bk><extLst><ext uri=\"{3e2802c4-a4d2-4d8b-9148-e3be6c30e623}\"><xlrd:rvb "
            "i=\"0\"/></ext></extLst></bk></futureMetadata><valueMetadata count=\"1\"><bk><rc "
            "t=\"1\" v=\"0\"/></bk></valueMetadata></metadata>",
        1);
    // The values stand in the order of the structure's keys: 0 is LocalImageIdentifier and 5 is
    // CalcOrigin. Changing the keys below without these would give the values a different meaning.
    add_workbook_part(entries, "xl/richData/rdrichvalue.xml",
                      "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValue",
                      "application/vnd.ms-excel.rdrichvalue+xml",
                      std::string(DECLARATION) + "<rvData xmlns=\"" + rd +
                          "\" count=\"1\"><rv s=\"0\"><v>0</v><v>5</v></rv></rvData>",
                      2);
    add_workbook_part(
        entries, "xl/richData/rdrichvaluestructure.xml",
        "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValueStructure",
        "application/vnd.ms-excel.rdrichvaluestructure+xml",
        std::string(DECLARATION) + "<rvStructures xmlns=\"" + rd +
            "\" count=\"1\"><s t=\"_localImage\"><k n=\"_rvRel:LocalImageIdentifier\" t=\"i\"/><k "
            "n=\"CalcOrigin\" t=\"i\"/></s></rvStructures>",
        3);
    add_workbook_part(entries, "xl/richData/richValueRel.xml",
                      "http://schemas.microsoft.com/office/2022/10/relationships/richValueRel",
                      "application/vnd.ms-excel.richvaluerel+xml",
                      std::string(DECLARATION) +
                          "<richValueRels xmlns=\"http://schemas.microsoft.com/office/"
                          "spreadsheetml/2022/richvaluerel\" xmlns:r=\"" +
                          OFFICE + "\"><rel r:id=\"rId1\"/></richValueRels>",
                      4);
    add_workbook_part(entries, "xl/richData/rdRichValueTypes.xml",
                      "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValueTypes",
                      "application/vnd.ms-excel.rdrichvaluetypes+xml",
                      std::string(DECLARATION) +
                          "<rvTypesInfo xmlns=\"http://schemas.microsoft.com/office/spreadsheetml/"
                          "2017/richdata2\"/>",
                      5);
    add_media_png(entries, "xl/richData/_rels/richValueRel.xml.rels", "../media/image1.png",
                  picture);
    // The cell itself holds just an error value; the vm attribute is what ties it to the picture.
    // Z1 must be a text cell of the fixture for the replacement to happen.
    replace_cell(entries, "Z1", "<c r=\"Z1\" t=\"e\" vm=\"1\"><v>#VALUE!</v></c>");
}

// A WPS cell picture at Z1, as WPS saves one.
void add_stored_cell_image(Entries& entries, const std::string& picture) {
    // The name is the only link between cell and picture: it stands in the picture's cNvPr and
    // again as the first argument of DISPIMG, so both must be the same string.
    const std::string name = "ID_0123456789ABCDEF0123456789ABCDEF";
    add_workbook_part(
        entries, "xl/cellimages.xml", "http://www.wps.cn/officeDocument/2020/cellImage",
        "application/vnd.wps-officedocument.cellimage+xml",
        std::string(DECLARATION) +
            xlsx_fixtures::cell_images_part(
                "<etc:cellImage><xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"2\" name=\"" + name +
                "\" descr=\"old\"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip "
                "r:embed=\"rId1\"/><a:stretch><a:fillRect/></a:stretch></"
                "xdr:blipFill><xdr:spPr><a:xfrm>"
                "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"609600\" cy=\"457200\"/></a:xfrm><a:prstGeom "
                "prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic></etc:cellImage>"),
        1);
    // Resolves the r:embed="rId1" of the picture above.
    add_media_png(entries, "xl/_rels/cellimages.xml.rels", "media/image1.png", picture);
    replace_cell(entries, "Z1",
                 "<c r=\"Z1\" t=\"str\"><f>_xlfn.DISPIMG(\"" + name + "\",1)</f><v>=DISPIMG(\"" +
                     name + "\",1)</v></c>");
}

// A cell that must show a picture after the pass. Its bytes are compared with the compressed file
// made for that cell, and its alternative text with the full address of link.
struct Expected {
    std::string sheet;
    std::string cell;
    std::string link;  // path on the site
};

// A picture the workbook held before the pass, which must still show as it did.
struct Kept {
    std::string sheet;
    std::string cell;
    // Does not follow the placement under test: the stored Excel picture must still read as
    // "excel" after a pass that places its own in WPS's form, and the other way round.
    std::string form;
    // Empty for the stored Excel picture, whose structure has no Text key; "old" for the WPS one,
    // from its descr attribute.
    std::string alt_text;
};

// One row of the table. The fields are filled by position, so a row that skips one needs {} in its
// place, while fields left off at the end take their defaults.
struct InCellCase {
    const char* name;
    std::vector<FixtureSheet> sheets;  // "{a}", "{b}", "{missing}" stand for the site's links
    // Edits the package after the workbook is written; picture is a small PNG made by fixture().
    // Left empty, the workbook is used as written.
    std::function<void(Entries&, const std::string& picture)> patch = {};
    // Lists just the cells that succeed, since its size is also the expected count of processed
    // images.
    std::vector<Expected> pictures = {};
    std::vector<Kept> kept = {};
    std::string failed_cell = {};  // a cell whose download fails, on the first sheet
    std::string style = {};        // of the first picture's cell, when it has one
};

// Gives GoogleTest the case's name to print in place of the raw bytes of the struct.
void PrintTo(const InCellCase& c, std::ostream* out) { *out << c.name; }

// Fixture cells are given as row and column: {2, 2} is B2, {1, 4} is D1 and {1, 26} is Z1. The
// texts "formula" and "old" only hold a place for the cell markup that the patch puts there.
const InCellCase CASES[] = {
    {"TextLink", {{"S", {{2, 2, "{a}"}}}}, {}, {{"S", "B2", "/a.png"}}},
    {"HyperlinkTarget", {{"S", {{2, 2, "照片", "{b}"}}}}, {}, {{"S", "B2", "/b.jpg"}}, {}, {}, "1"},
    {"SameLinkTwice",
     {{"S", {{2, 2, "{a}"}, {3, 3, "{a}"}}}},
     {},
     {{"S", "B2", "/a.png"}, {"S", "C3", "/a.png"}}},
    {"TwoSheets",
     {{"S", {{2, 2, "{a}"}}}, {"T", {{1, 1, "{b}"}}}},
     {},
     {{"S", "B2", "/a.png"}, {"T", "A1", "/b.jpg"}}},
    {"DynamicArrayMetadata",
     {{"S", {{1, 4, "formula"}, {2, 2, "{a}"}}}},
     [](Entries& e, const std::string&) { add_dynamic_array(e); },
     {{"S", "B2", "/a.png"}}},
    {"StoredRichValues",
     {{"S", {{1, 26, "old"}, {2, 2, "{b}"}}}},
     add_stored_rich_value,
     {{"S", "B2", "/b.jpg"}},
     {{"S", "Z1", "excel", ""}}},
    {"StoredCellImages",
     {{"S", {{1, 26, "old"}, {2, 2, "{b}"}}}},
     add_stored_cell_image,
     {{"S", "B2", "/b.jpg"}},
     {{"S", "Z1", "wps", "old"}}},
    {"FailedDownload",
     {{"S", {{2, 2, "{missing}"}, {3, 3, "{a}"}}}},
     {},
     {{"S", "C3", "/a.png"}},
     {},
     "B2"},
};

// Each test has its own folder and site, so the 8 cases in 2 forms make 16 tests that share no
// files.
class InCellPass : public ::testing::TestWithParam<std::tuple<InCellCase, Placement>> {
  protected:
    TempDir dir{"veltrano-incell"};
    PictureSite site;

    void SetUp() override {
        site.add("/a.png", {200, "image/png", pass_test::png_bytes(64, 48)});
        // The two pictures differ in format and size, so a cell that got the wrong one would not
        // match its expected bytes. No route is added for /missing.png, which makes that link
        // fail.
        site.add("/b.jpg", {200, "image/jpeg", pass_test::jpeg_bytes(30, 60)});
    }

    // The site's address is known only once it runs, so the table holds placeholders that are
    // replaced here. Other text comes back as it is, including the empty hyperlink of a cell that
    // has none.
    std::string link(const std::string& text) const {
        if (text == "{a}") {
            return site.url("/a.png");
        }
        if (text == "{b}") {
            return site.url("/b.jpg");
        }
        if (text == "{missing}") {
            return site.url("/missing.png");
        }
        return text;
    }

    // Works on a copy of the sheets, since CASES is shared by the tests and must keep its
    // placeholders.
    fs::path fixture(const InCellCase& c) {
        std::vector<FixtureSheet> sheets = c.sheets;
        for (FixtureSheet& sheet : sheets) {
            for (auto& cell : sheet.cells) {
                cell.text = link(cell.text);
                cell.hyperlink = link(cell.hyperlink);
            }
        }
        fs::path path = dir / "book.xlsx";
        pass_test::write_workbook(path, sheets);
        // Calling an empty std::function would throw, and most cases have no patch. The repacked
        // file replaces the first one at the same path.
        if (c.patch) {
            Entries entries = xlsx_fixtures::read_entries(path);
            c.patch(entries, pass_test::png_bytes(20, 10));
            xlsx_fixtures::write_package(path, entries);
        }
        return path;
    }
};

// The compressed file the pass made for a cell: "{row}_{column}_{sheet}.{ext}".
std::string compressed_bytes(const fs::path& job, const std::string& sheet,
                             const std::string& cell) {
    // For B2 on sheet S the stem is "2_2_S", for A1 on sheet T it is "1_1_T".
    const auto [row, column] = xlsx::parse_reference(cell);
    const std::string stem = std::to_string(row) + "_" + std::to_string(column) + "_" + sheet;
    // Only the stem is compared, so the caller need not know which format the picture was
    // compressed to. No match throws, which fails the test with the cell's name.
    for (const auto& file : fs::directory_iterator(job / core::to_path("压缩后图片"))) {
        if (core::to_utf8(file.path().stem()) == stem) {
            return xlsx_fixtures::read_file(file.path());
        }
    }
    throw std::runtime_error("no compressed file for " + cell);
}

// Runs one case in one form and then checks the result in turn: the log and the count, the
// untouched input, the pictures by both readers, the pictures that were there before, and last the
// hyperlinks and the failed cell.
TEST_P(InCellPass, EveryPictureCellResolvesToItsCompressedFileAndItsLink) {
    // Named, not bound: lambdas below use them (clang does not capture structured bindings).
    const auto& c = std::get<0>(GetParam());
    const auto form = std::get<1>(GetParam());
    const std::string form_name(placement_name(form));
    const fs::path input = fixture(c);
    const std::string before = xlsx_fixtures::read_file(input);

    // Created before the pass so that the placement line it logs is captured.
    core::LogCapture log;
    RecordingObserver observer;
    WorkbookPass pass(observer, pass_test::quick_fetch_config());
    pass.set_placement(form);
    const PassResult result = pass.process_xlsx(input.string(), (dir / "out").string(), 100);
    // Counts cells and not downloads: SameLinkTwice expects 2 from a single link, FailedDownload 1
    // from two.
    EXPECT_EQ(result.processed_images, static_cast<int>(c.pictures.size()));
    EXPECT_TRUE(
        log.contains(core::LogLevel::Info, "图片放置方式: " + std::string(placement_label(form))));
    EXPECT_EQ(xlsx_fixtures::read_file(input), before);  // the input is never written

    const fs::path job = core::to_path(*pass.output_dir());
    fs::path output;
    for (const auto& file : fs::directory_iterator(job)) {
        if (file.path().extension() == ".xlsx") {
            output = file.path();
        }
    }
    const xlsx_fixtures::CellPictureCheck check = xlsx_fixtures::resolve_cell_pictures(output);
    // Compared with an empty list rather than tested for emptiness, so a failure prints the
    // problems themselves.
    EXPECT_EQ(check.problems, std::vector<std::string>{});

    // What the resolver finds, and what excelize finds, cell by cell.
    std::map<std::string, xlsx_fixtures::ResolvedPicture> resolved;
    // Both maps are keyed by sheet and cell, as in "S!B2", which lets the two readings be compared
    // with the same expectation.
    for (const auto& picture : check.pictures) {
        resolved[picture.sheet + "!" + picture.cell] = picture;
    }
    std::map<std::string, xlsx_fixtures::ReadPicture> read;
    for (auto& picture : xlsx_fixtures::excelize_pictures(output, dir / "read")) {
        read[picture.sheet + "!" + picture.cell] = picture;
    }
    // Equal sizes rule out pictures in cells where none is expected. This has to come before the
    // lookups below, because operator[] adds an entry for a key that is missing.
    EXPECT_EQ(resolved.size(), c.pictures.size() + c.kept.size());
    EXPECT_EQ(read.size(), c.pictures.size() + c.kept.size());

    std::set<std::string> media;
    for (const Expected& expected : c.pictures) {
        const std::string key = expected.sheet + "!" + expected.cell;
        SCOPED_TRACE(key);
        const std::string bytes = compressed_bytes(job, expected.sheet, expected.cell);
        const std::string url = site.url(expected.link);
        // Fatal, because operator[] on a missing key would make an empty picture and the checks
        // after it would only report confusing differences.
        ASSERT_EQ(resolved.count(key), 1u);
        EXPECT_EQ(resolved[key].form, form_name);
        EXPECT_EQ(resolved[key].bytes, bytes);
        EXPECT_EQ(resolved[key].alt_text, url);
        // Collects the names of the media parts; cells that share a part add one entry between
        // them.
        media.insert(resolved[key].media);
        ASSERT_EQ(read.count(key), 1u);
        EXPECT_EQ(read[key].placement, form_name);
        EXPECT_EQ(read[key].bytes, bytes);
        EXPECT_EQ(read[key].alt_text, url);
    }
    // One media part for each distinct picture.
    std::set<std::string> links;
    for (const Expected& expected : c.pictures) {
        links.insert(expected.link);
    }
    // In SameLinkTwice two cells have one link, so a single media part is expected; TwoSheets has
    // two links and needs two.
    EXPECT_EQ(media.size(), links.size());
    if (!c.style.empty()) {
        // Only HyperlinkTarget sets a style; it checks that its picture cell has style 1 in the
        // result.
        EXPECT_EQ(resolved[c.pictures[0].sheet + "!" + c.pictures[0].cell].style, c.style);
    }
    for (const Kept& kept : c.kept) {
        const std::string key = kept.sheet + "!" + kept.cell;
        SCOPED_TRACE(key);
        ASSERT_EQ(resolved.count(key), 1u);
        EXPECT_EQ(resolved[key].form, kept.form);
        // The same call made the picture that fixture() gave to the patch, so the stored bytes
        // must have come through the pass unchanged.
        EXPECT_EQ(resolved[key].bytes, pass_test::png_bytes(20, 10));
        EXPECT_EQ(resolved[key].alt_text, kept.alt_text);
    }

    // The cells keep their hyperlinks; a failed download leaves its text and no picture.
    xlsx::Workbook book = xlsx::Workbook::load(output);
    // The index pairs the sheets of the result with those of the case, so the pass must keep their
    // order.
    for (std::size_t i = 0; i < book.sheet_count(); ++i) {
        book.sheet(i).walk([&](const xlsx::Cell& cell) {
            const std::string key = book.sheet_titles()[i] + "!" + cell.coordinate();
            const FixtureSheet& sheet = c.sheets[i];
            for (const auto& stored : sheet.cells) {
                if (stored.row != cell.row || stored.column != cell.column) {
                    continue;
                }
                if (!stored.hyperlink.empty()) {
                    // Inside the lambda a fatal assertion leaves only this call, so the walk goes
                    // on with the next cell.
                    ASSERT_TRUE(cell.hyperlink);
                    EXPECT_EQ(cell.hyperlink->target, link(stored.hyperlink));
                }
            }
            // failed_cell is empty in the other cases and no coordinate equals that, so the check
            // applies to FailedDownload alone.
            if (i == 0 && cell.coordinate() == c.failed_cell) {
                EXPECT_EQ(resolved.count(key), 0u);
                // rfind from position 0 can match only at the start, so the failure mark must open
                // the cell's text.
                EXPECT_EQ(cell.value.rfind("[下载图片失败]", 0), 0u) << cell.value;
            }
        });
    }
}

// Joins case and form, as in "TextLink_excel". GoogleTest accepts only letters, digits and
// underscores here, and the names must be unique, so a new case needs a name that fits.
std::string case_name(const ::testing::TestParamInfo<std::tuple<InCellCase, Placement>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" +
           std::string(placement_name(std::get<1>(info.param)));
}

INSTANTIATE_TEST_SUITE_P(Forms, InCellPass,
                         ::testing::Combine(::testing::ValuesIn(CASES),
                                            ::testing::Values(Placement::Excel, Placement::Wps)),
                         case_name);

// What the workbook held keeps its numbers and its meaning: the dynamic-array formula's cell
// metadata, the first metadata type; the pictures are appended after them.
TEST(InCellMerge, ADynamicArrayFormulaKeepsItsMetadata) {
    TempDir dir{"veltrano-incell-merge"};
    PictureSite site;
    site.add("/a.png", {200, "image/png", pass_test::png_bytes(64, 48)});
    const fs::path input = dir / "book.xlsx";
    // D1 holds text only so that add_dynamic_array finds a cell to replace; B2 gives the pass a
    // picture to place, without which there would be nothing to merge.
    pass_test::write_workbook(input, {{"S", {{1, 4, "formula"}, {2, 2, site.url("/a.png")}}}});
    Entries entries = xlsx_fixtures::read_entries(input);
    add_dynamic_array(entries);
    xlsx_fixtures::write_package(input, entries);

    RecordingObserver observer;
    WorkbookPass pass(observer, pass_test::quick_fetch_config());
    // Only Excel's form is run, as it is the one whose pictures need entries in xl/metadata.xml.
    pass.set_placement(Placement::Excel);
    pass.process_xlsx(input.string(), (dir / "out").string(), 100);
    fs::path output;
    for (const auto& file : fs::directory_iterator(core::to_path(*pass.output_dir()))) {
        if (file.path().extension() == ".xlsx") {
            output = file.path();
        }
    }
    Entries result = xlsx_fixtures::read_entries(output);
    const std::string& metadata = entry(result, "xl/metadata.xml");
    // The formula's metadata refers to its type by position, t="1". Were XLRICHVALUE put first,
    // that same number would make the formula a rich value.
    EXPECT_NE(metadata.find("<metadataTypes count=\"2\"><metadataType name=\"XLDAPR\""),
              std::string::npos);
    // The pictures use value metadata, so the cell metadata must still have its single block with
    // unchanged numbers.
    EXPECT_NE(
        metadata.find("<cellMetadata count=\"1\"><bk><rc t=\"1\" v=\"0\"/></bk></cellMetadata>"),
        std::string::npos);
    // The pictures' future metadata comes after the formula's, before the cell metadata.
    const auto dynamic = metadata.find("<futureMetadata name=\"XLDAPR\"");
    const auto rich = metadata.find("<futureMetadata name=\"XLRICHVALUE\"");
    // find gives npos, the largest value, for an element that is missing, so without XLRICHVALUE
    // this line would pass but the next would fail.
    EXPECT_LT(dynamic, rich);
    EXPECT_LT(rich, metadata.find("<cellMetadata"));
    // The schema fixes this order of the elements: future, cell, then value metadata.
    EXPECT_LT(metadata.find("<cellMetadata"), metadata.find("<valueMetadata"));
    // The formula's cell must come through character for character, its cm attribute included.
    EXPECT_NE(entry(result, "xl/worksheets/sheet1.xml").find(DYNAMIC_ARRAY_CELL),
              std::string::npos);
}

// Workbooks an in-cell form cannot take are refused before anything is downloaded, with the
// floating form named as the way.
TEST(InCellRefusal, RefusedBeforeAnyDownload) {
    // Swapping the main namespace in xl/workbook.xml for the strict one is enough for this case;
    // the other parts stay as they were.
    const auto strict = [](Entries& e) {
        std::string& workbook = entry(e, "xl/workbook.xml");
        workbook = std::regex_replace(
            workbook, std::regex("http://schemas.openxmlformats.org/spreadsheetml/2006/main"),
            "http://purl.oclc.org/ooxml/spreadsheetml/main");
    };
    // Well registered in the package but cut off after two opening tags, so the part is found and
    // then cannot be parsed.
    const auto broken_metadata = [](Entries& e) {
        add_workbook_part(
            e, "xl/metadata.xml", std::string(OFFICE) + "/sheetMetadata",
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml",
            "<metadata><metadataTypes>", 1);
    };
    const auto broken_cell_images = [](Entries& e) {
        add_workbook_part(e, "xl/cellimages.xml", "http://www.wps.cn/officeDocument/2020/cellImage",
                          "application/vnd.wps-officedocument.cellimage+xml", "<etc:cellImages", 1);
    };
    // Each malformed part is tried only with the form that keeps its pictures there, while a
    // strict workbook must be refused for both. says is a piece of the message that tells the
    // reasons apart.
    const struct {
        const char* name;
        std::function<void(Entries&)> patch;
        std::vector<Placement> forms;
        const char* says;
    } cases[] = {
        {"strict", strict, {Placement::Excel, Placement::Wps}, "Strict Open XML"},
        {"malformed metadata", broken_metadata, {Placement::Excel}, "已损坏"},
        {"malformed cell pictures", broken_cell_images, {Placement::Wps}, "已损坏"},
    };
    for (const auto& c : cases) {
        for (const Placement form : c.forms) {
            SCOPED_TRACE(std::string(c.name) + " " + std::string(placement_name(form)));
            // A new folder and site for each round, so the request count below starts at zero.
            TempDir dir{"veltrano-incell-refusal"};
            PictureSite site;
            site.add("/a.png", {200, "image/png", pass_test::png_bytes(64, 48)});
            const fs::path input = dir / "book.xlsx";
            pass_test::write_workbook(input, {{"S", {{2, 2, site.url("/a.png")}}}});
            Entries entries = xlsx_fixtures::read_entries(input);
            c.patch(entries);
            xlsx_fixtures::write_package(input, entries);
            RecordingObserver observer;
            WorkbookPass pass(observer, pass_test::quick_fetch_config());
            pass.set_placement(form);
            try {
                pass.process_xlsx(input.string(), (dir / "out").string(), 100);
                // Not fatal, so the download count is still checked after a pass that wrongly went
                // through.
                ADD_FAILURE() << "the workbook was processed";
            } catch (const std::exception& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find(c.says), std::string::npos) << what;
                // The message must also name the floating placement, so the user learns which
                // setting does work.
                EXPECT_NE(what.find("浮动在单元格上（默认）"), std::string::npos) << what;
            }
            // Checked after the exception: the link in B2 was valid and served, so zero requests
            // shows that the refusal came before the download.
            EXPECT_EQ(site.count("/a.png"), 0);
        }
    }
}

}  // namespace
}  // namespace processing
