// Pictures saved into cells of workbooks that already hold in-cell parts, or references to them,
// that do not add up: what is added never comes to be what a dangling reference names, and the
// package never holds two content types or two relationships for one part. Each result is read
// back by the resolver of the test support, which follows every reference.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "helpers.h"
#include "xlsx/cell_pictures.h"
#include "xlsx/fixtures.h"
#include "xlsx/workbook.h"

namespace {

namespace fx = xlsx_fixtures;
using Entries = std::vector<std::pair<std::string, std::string>>;
using xlsx::Placement;

// These strings are built at startup in the order they are defined, and some are made from earlier
// ones: METADATA_TYPE joins OFFICE, DISPIMG_Z1 joins OLD_NAME, and CASES uses several. A constant
// moved below its first use would be read before it is built.
const std::string MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string OFFICE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string RD = "http://schemas.microsoft.com/office/spreadsheetml/2017/richdata";
const std::string METADATA_TYPE = OFFICE + "/sheetMetadata";
const std::string METADATA_CONTENT =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml";
const std::string CELL_IMAGES_TYPE = "http://www.wps.cn/officeDocument/2020/cellImage";
const std::string CELL_IMAGES_CONTENT = "application/vnd.wps-officedocument.cellimage+xml";
const std::string BLOCK_URI = "{3e2802c4-a4d2-4d8b-9148-e3be6c30e623}";

// Hands out a reference into the vector, so it is valid only until the next emplace_back, which
// may move the strings. A name that is not there throws, so a mistyped part name stops the test
// instead of leaving the package unpatched.
std::string& entry(Entries& entries, const std::string& name) {
    for (auto& [entry_name, content] : entries) {
        if (entry_name == name) {
            return content;
        }
    }
    throw std::runtime_error("no entry " + name);
}

void insert_before(Entries& entries, const std::string& name, const std::string& marker,
                   const std::string& fragment) {
    std::string& xml = entry(entries, name);
    // The last occurrence of the marker is the closing tag of the root, so fragments land after
    // what is stored, in call order. If the marker is absent, rfind gives npos and insert throws
    // std::out_of_range.
    xml.insert(xml.rfind(marker), fragment);
}

// Adds the relationship alone and does not look whether the target is stored or the id is taken.
// Cases use this directly to point the workbook at a part that does not exist. The target is
// relative to xl/, the folder of the workbook.
void relate(Entries& entries, const std::string& id, const std::string& type,
            const std::string& target) {
    insert_before(
        entries, "xl/_rels/workbook.xml.rels", "</Relationships>",
        "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>");
}

// Takes the part name without its leading slash, as entries are named, and adds the slash that
// content types need. Like relate, it does not ask for the part to exist, which is how the stale
// declarations are made.
void override_type(Entries& entries, const std::string& part, const std::string& type) {
    insert_before(entries, "[Content_Types].xml", "</Types>",
                  "<Override PartName=\"/" + part + "\" ContentType=\"" + type + "\"/>");
}

// A stored part with its relationship from the workbook and its content type.
void add_part(Entries& entries, const std::string& part, const std::string& type,
              const std::string& content_type, const std::string& content, int rel) {
    // The same name is written in three forms: "xl/metadata.xml" as the entry, "metadata.xml" as
    // the target once substr(3) drops "xl/", and "/xl/metadata.xml" as the override. Parts must
    // therefore lie under xl/, and `rel` must differ between parts of one package, since it makes
    // the relationship id.
    entries.emplace_back(part, content);
    relate(entries, "rIdP" + std::to_string(rel), type, part.substr(3));
    override_type(entries, part, content_type);
}

// Excel's chain as stored: `blocks` value-metadata blocks, each naming future block `v`, each
// naming rich value `rvb`; rich values naming relations; relations naming ids.
void add_rich_chain(Entries& entries, int blocks, int rvb, const std::string& rel_ids) {
    // One future block and one rich value are stored whatever the arguments, so every value block
    // names future block 0. A chain is broken by choice of argument: `rvb` 1 points past the
    // single rich value, and empty `rel_ids` leaves rich value 0 naming a relation 0 that is not
    // there.
    std::string values, futures;
    for (int i = 0; i < blocks; ++i) {
        values += "<bk><rc t=\"1\" v=\"0\"/></bk>";
    }
    futures = "<bk><extLst><ext uri=\"" + BLOCK_URI + "\"><xlrd:rvb i=\"" + std::to_string(rvb) +
              "\"/></ext></extLst></bk>";
    add_part(entries, "xl/metadata.xml", METADATA_TYPE, METADATA_CONTENT,
             "<metadata xmlns=\"" + MAIN + "\" xmlns:xlrd=\"" + RD +
                 "\"><metadataTypes count=\"1\"><metadataType name=\"XLRICHVALUE\"/>"
                 "</metadataTypes><futureMetadata name=\"XLRICHVALUE\" count=\"1\">" +
                 futures + "</futureMetadata><valueMetadata count=\"" + std::to_string(blocks) +
                 "\">" + values + "</valueMetadata></metadata>",
             1);
    // The three values follow the keys of structure 0 below by position: the first, 0, is the
    // relation index, and the last, "old", is the text. Changing the order of keys in one part
    // means changing it in the other.
    add_part(entries, "xl/richData/rdrichvalue.xml",
             "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValue",
             "application/vnd.ms-excel.rdrichvalue+xml",
             "<rvData xmlns=\"" + RD +
                 "\" count=\"1\"><rv s=\"0\"><v>0</v><v>5</v><v>old</v></rv>"
                 "</rvData>",
             2);
    add_part(entries, "xl/richData/rdrichvaluestructure.xml",
             "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValueStructure",
             "application/vnd.ms-excel.rdrichvaluestructure+xml",
             "<rvStructures xmlns=\"" + RD +
                 "\" count=\"1\"><s t=\"_localImage\"><k n=\"_rvRel:LocalImageIdentifier\" "
                 "t=\"i\"/><k n=\"CalcOrigin\" t=\"i\"/><k n=\"Text\" t=\"s\"/></s></rvStructures>",
             3);
    add_part(entries, "xl/richData/richValueRel.xml",
             "http://schemas.microsoft.com/office/2022/10/relationships/richValueRel",
             "application/vnd.ms-excel.richvaluerel+xml",
             "<richValueRels xmlns=\"http://schemas.microsoft.com/office/spreadsheetml/2022/"
             "richvaluerel\" xmlns:r=\"" +
                 OFFICE + "\">" + rel_ids + "</richValueRels>",
             4);
}

// The media part xl/media/image1.png as rId1 of the part whose relationships are `rels`.
void add_media(Entries& entries, const std::string& rels, const std::string& target) {
    // The target is resolved from the folder of the owning part, hence "../media/image1.png" for a
    // part in xl/richData. The stored picture is 2 by 2 while the test adds 3 by 2 ones, so old
    // and new bytes cannot be confused.
    entries.emplace_back(rels,
                         "<Relationships "
                         "xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                         "relationships\"><Relationship Id=\"rId1\" Type=\"" +
                             OFFICE + "/image\" Target=\"" + target + "\"/></Relationships>");
    entries.emplace_back("xl/media/image1.png", fx::make_png(2, 2));
    insert_before(entries, "[Content_Types].xml", "</Types>",
                  "<Default Extension=\"png\" ContentType=\"image/png\"/>");
}

// Three characters of prefix and 32 hexadecimal digits, 35 in all, the length that the last part
// of the DISPIMG test cuts out of a saved sheet.
const std::string OLD_NAME = "ID_0123456789ABCDEF0123456789ABCDEF";

// Writes no relationships for the cell-image part, so whatever id `embed` holds is dangling. The
// text is pasted into the attribute unescaped, which lets a case close the quote and add a second
// attribute.
void add_cell_images(Entries& entries, const std::string& embed) {
    add_part(entries, "xl/cellimages.xml", CELL_IMAGES_TYPE, CELL_IMAGES_CONTENT,
             fx::cell_images_part(
                 "<etc:cellImage><xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"2\" name=\"" + OLD_NAME +
                 "\"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip "
                 "r:embed=\"" +
                 embed + "\"/></xdr:blipFill><xdr:spPr/></xdr:pic></etc:cellImage>"),
             1);
}

const std::string DISPIMG_Z1 = "<c r=\"Z1\" t=\"str\"><f>_xlfn.DISPIMG(\"" + OLD_NAME +
                               "\",1)</f><v>=DISPIMG(\"" + OLD_NAME + "\",1)</v></c>";

// `vm` counts from 1, unlike the indexes further down the chain, which count from 0: vm 1 is the
// first value-metadata block.
std::string vm_z1(int vm) {
    return "<c r=\"Z1\" t=\"e\" vm=\"" + std::to_string(vm) + "\"><v>#VALUE!</v></c>";
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too. Callers
    // include a closing quote in the text so that a longer name with the same beginning is not
    // counted.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct MergeCase {
    const char* name;
    Placement form;
    // When this is empty the workbook holds no broken cell, and the test then also demands that
    // the resolver reports no problem at all.
    std::string z1;  // the stored cell Z1
    // Changes the minimal package before it is written. It may be empty, when the broken cell
    // alone makes the case.
    std::function<void(Entries&)> patch;
    // Looks at the saved entries by name, after the checks common to all cases. The default lets a
    // case leave it out.
    std::function<void(const std::map<std::string, std::string>&)> check = {};
};

// The first cases break the chain from Z1 one link at a time, for both forms. The later ones leave
// Z1 out and store declarations or parts that the save has to reuse or replace.
const MergeCase CASES[] = {
    {"a vm past the stored value metadata", Placement::Excel, vm_z1(3),
     [](Entries& e) {
         // Everything below the value metadata is sound, so only the cell is at fault. With two
         // blocks stored, a block simply appended would be number 3, exactly what Z1 names, and Z1
         // would show the new picture.
         add_rich_chain(e, 2, 0, "<rel r:id=\"rId1\"/>");
         add_media(e, "xl/richData/_rels/richValueRel.xml.rels", "../media/image1.png");
     }},
    {"a vm past the blocks with no metadata part", Placement::Excel, vm_z1(1), {}},
    {"a future block naming a rich value past the stored ones", Placement::Excel, vm_z1(1),
     [](Entries& e) {
         // The only rich value has index 0 and the future block names 1, the index that the next
         // appended rich value would get.
         add_rich_chain(e, 1, 1, "<rel r:id=\"rId1\"/>");
         add_media(e, "xl/richData/_rels/richValueRel.xml.rels", "../media/image1.png");
     }},
    {"a rich value naming a relation past the stored ones", Placement::Excel, vm_z1(1),
     [](Entries& e) {
         // Rich value 0 names relation 0 and none is stored, so the first relation appended would
         // be taken for it. The media relationship rId1 exists but nothing in the chain names it.
         add_rich_chain(e, 1, 0, "");
         add_media(e, "xl/richData/_rels/richValueRel.xml.rels", "../media/image1.png");
     }},
    {"a relation naming an id with no relationship", Placement::Excel, vm_z1(1),
     [](Entries& e) { add_rich_chain(e, 1, 0, "<rel r:id=\"rId1\"/>"); },
     [](const std::map<std::string, std::string>& after) {
         // The quotes are part of the search, so an id such as rId10 does not match. If the save
         // wrote no such relationships part, at() throws and the case fails.
         EXPECT_EQ(after.at("xl/richData/_rels/richValueRel.xml.rels").find("\"rId1\""),
                   std::string::npos);
     }},
    {"a cell picture naming an id with no relationship", Placement::Wps, DISPIMG_Z1,
     [](Entries& e) { add_cell_images(e, "rId1"); },
     [](const std::map<std::string, std::string>& after) {
         EXPECT_EQ(after.at("xl/_rels/cellimages.xml.rels").find("\"rId1\""), std::string::npos);
     }},
    {"a cell picture naming a short and a very long id with no relationship", Placement::Wps,
     DISPIMG_Z1,
     // One blip naming both: every number up to the highest stays unused.
     [](Entries& e) { add_cell_images(e, "rId1\" r:link=\"rId100000000000"); },
     [](const std::map<std::string, std::string>& after) {
         const std::string& rels = after.at("xl/_rels/cellimages.xml.rels");
         EXPECT_EQ(rels.find("\"rId1\""), std::string::npos) << rels;
         EXPECT_EQ(rels.find("\"rId100000000000\""), std::string::npos) << rels;
     }},
    {"a cell picture naming the highest id there is", Placement::Wps, DISPIMG_Z1,
     [](Entries& e) { add_cell_images(e, "rId18446744073709551615"); },
     [](const std::map<std::string, std::string>& after) {
         const std::string& rels = after.at("xl/_rels/cellimages.xml.rels");
         EXPECT_EQ(rels.find("\"rId18446744073709551615\""), std::string::npos) << rels;
     }},
    {"stale content types for parts the package lacks", Placement::Excel, "",
     [](Entries& e) {
         // One stale declaration has the wrong type and the other the right one. The save creates
         // both parts, so it must end with one override each, and for the metadata part the wrong
         // type must be gone.
         override_type(e, "xl/metadata.xml", "application/xml");
         override_type(e, "xl/richData/rdrichvalue.xml",
                       "application/vnd.ms-excel.rdrichvalue+xml");
     },
     [](const std::map<std::string, std::string>& after) {
         const std::string& types = after.at("[Content_Types].xml");
         EXPECT_EQ(occurrences(types, "\"/xl/metadata.xml\""), 1u) << types;
         EXPECT_NE(types.find("\"/xl/metadata.xml\" ContentType=\"" + METADATA_CONTENT),
                   std::string::npos);
         EXPECT_EQ(occurrences(types, "\"/xl/richData/rdrichvalue.xml\""), 1u) << types;
     }},
    {"a stale content type for the cell-image part", Placement::Wps, "",
     [](Entries& e) { override_type(e, "xl/CellImages.xml", "text/plain"); },
     [](const std::map<std::string, std::string>& after) {
         const std::string& types = after.at("[Content_Types].xml");
         EXPECT_EQ(occurrences(types, "ellImages.xml\""), 0u) << types;
         EXPECT_EQ(occurrences(types, "\"/xl/cellimages.xml\""), 1u) << types;
     }},
    {"relationships to rich-data parts the package lacks", Placement::Excel, "",
     [](Entries& e) {
         // The targets are deliberately not the usual names. The save has to write its parts where
         // the stored relationships already point, rather than add a second relationship of the
         // same type.
         relate(e, "rIdM", METADATA_TYPE, "metadata2.xml");
         relate(e, "rIdV", "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValue",
                "richData/values.xml");
     },
     [](const std::map<std::string, std::string>& after) {
         const std::string& rels = after.at("xl/_rels/workbook.xml.rels");
         EXPECT_EQ(occurrences(rels, METADATA_TYPE + "\""), 1u) << rels;
         // The closing quote keeps the rdRichValueStructure relationship, whose type starts the
         // same way, out of the count.
         EXPECT_EQ(occurrences(rels, "rdRichValue\""), 1u) << rels;
         EXPECT_TRUE(after.count("xl/metadata2.xml"));
         EXPECT_TRUE(after.count("xl/richData/values.xml"));
     }},
    {"a relationship to a cell-image part the package lacks", Placement::Wps, "",
     [](Entries& e) { relate(e, "rIdC", CELL_IMAGES_TYPE, "pictures.xml"); },
     [](const std::map<std::string, std::string>& after) {
         const std::string& rels = after.at("xl/_rels/workbook.xml.rels");
         EXPECT_EQ(occurrences(rels, CELL_IMAGES_TYPE + "\""), 1u) << rels;
         EXPECT_TRUE(after.count("xl/pictures.xml"));
     }},
    {"a prefixed metadata part with extensions and no rich-data namespace", Placement::Excel, "",
     [](Entries& e) {
         // The root uses the prefix x, so added elements must carry it as well, and the xlrd
         // namespace has to be declared. A type is already stored, so the new one becomes the
         // second, and the extension list must stay last.
         add_part(e, "xl/metadata.xml", METADATA_TYPE, METADATA_CONTENT,
                  "<x:metadata xmlns:x=\"" + MAIN +
                      "\"><x:metadataTypes count=\"1\"><x:metadataType name=\"XLDAPR\"/>"
                      "</x:metadataTypes><x:extLst><x:ext uri=\"{0}\"/></x:extLst></x:metadata>",
                  1);
     },
     [](const std::map<std::string, std::string>& after) {
         const std::string& metadata = after.at("xl/metadata.xml");
         EXPECT_NE(metadata.find("xmlns:xlrd=\"" + RD + "\""), std::string::npos) << metadata;
         EXPECT_NE(metadata.find("<x:metadataTypes count=\"2\"><x:metadataType name=\"XLDAPR\"/>"
                                 "<x:metadataType name=\"XLRICHVALUE\""),
                   std::string::npos)
             << metadata;
         // Two added pictures give two value blocks. If the element is absent, find returns npos
         // and the comparison fails too. The last extLst is taken because future blocks hold
         // extension lists of their own.
         EXPECT_LT(metadata.find("<x:valueMetadata count=\"2\">"), metadata.rfind("<x:extLst>"));
     }},
    {"empty self-closing stored parts", Placement::Excel, "",
     [](Entries& e) {
         // The root has no closing tag to insert before, and a comment follows it, so neither a
         // search for the end tag nor the end of the text marks where children go. The common
         // checks suffice here.
         add_part(e, "xl/metadata.xml", METADATA_TYPE, METADATA_CONTENT,
                  "<?xml version=\"1.0\"?><x:metadata xmlns:x=\"" + MAIN + "\"/><!-- end -->", 1);
     }},
};

class InCellMerge : public ::testing::TestWithParam<MergeCase> {};

// Each case is written, loaded, given two pictures, saved and resolved again. B2 replaces a stored
// text cell, while C3 lies in a row that the sheet does not have yet.
TEST_P(InCellMerge, NewPicturesResolveAndDanglingReferencesStayDangling) {
    const MergeCase& c = GetParam();
    TempDir dir;
    const std::string png = fx::make_png(3, 2);
    Entries entries = fx::minimal_package(
        "<worksheet xmlns=\"" + MAIN + "\"><sheetData><row r=\"1\">" + c.z1 +
        "</row><row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>link</t></is></c></row>"
        "</sheetData></worksheet>");
    if (c.patch) {
        c.patch(entries);
    }
    const auto input = dir / "in.xlsx";
    fx::write_package(input, entries);

    auto book = xlsx::Workbook::load(input);
    book.check_cell_pictures(c.form);
    book.sheet(0).add_picture(2, 2, png, core::PictureFormat::Png, 3, 2, {c.form, "new"});
    // The extra byte makes the content differ from the first picture, so the two cannot be treated
    // as one and each needs its own media.
    book.sheet(0).add_picture(3, 3, png + "x", core::PictureFormat::Png, 3, 2, {c.form, "other"});
    const auto output = dir / "out.xlsx";
    book.save(output);

    const auto check = fx::resolve_cell_pictures(output);
    std::map<std::string, fx::ResolvedPicture> by_cell;
    for (const auto& picture : check.pictures) {
        by_cell[picture.cell] = picture;
    }
    // The resolver lists a cell whose chain breaks with no media, and says where it breaks.
    if (by_cell.count("Z1")) {
        EXPECT_EQ(by_cell["Z1"].media, "") << "a dangling reference came to name a picture";
        EXPECT_EQ(by_cell["Z1"].bytes, "");
    }
    // The count is asserted first because operator[] would quietly insert an empty picture for a
    // cell that was not listed.
    ASSERT_EQ(by_cell.count("B2"), 1u);
    EXPECT_EQ(by_cell["B2"].alt_text, "new");
    EXPECT_EQ(by_cell["B2"].bytes, png);
    ASSERT_EQ(by_cell.count("C3"), 1u);
    EXPECT_EQ(by_cell["C3"].alt_text, "other");
    // With a broken Z1 the resolver may rightly report where its chain ends, so an empty list of
    // problems is asked for only without one.
    if (c.z1.empty()) {
        EXPECT_EQ(check.problems, std::vector<std::string>{});
    }

    std::map<std::string, std::string> after;
    for (auto& [name, content] : fx::read_entries(output)) {
        after[name] = std::move(content);
    }
    if (c.check) {
        c.check(after);
    }
}

// The test framework accepts only letters, digits and underscores in these names and requires them
// to be unique, so two cases must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Cases, InCellMerge, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// A DISPIMG naming a picture the workbook lacks keeps naming none, even when it names what the
// save would call its new picture: the name is taken from a first save of the same workbook.
TEST(InCellMerge, ADispimgNamingAMissingPictureKeepsNamingNone) {
    TempDir dir;
    const std::string png = fx::make_png(3, 2);
    // `name` keeps the files of the two saves apart in one folder. Sheet and picture are otherwise
    // the same, so only the content of Z1 can change the name the save chooses.
    const auto save = [&](const std::string& z1, const std::string& name) {
        const auto input = dir / ("in" + name + ".xlsx");
        fx::write_package(input, fx::minimal_package("<worksheet xmlns=\"" + MAIN +
                                                     "\"><sheetData><row r=\"1\">" + z1 +
                                                     "</row></sheetData></worksheet>"));
        auto book = xlsx::Workbook::load(input);
        book.sheet(0).add_picture(2, 2, png, core::PictureFormat::Png, 3, 2,
                                  {Placement::Wps, "new"});
        const auto output = dir / ("out" + name + ".xlsx");
        book.save(output);
        return fx::resolve_cell_pictures(output);
    };
    ASSERT_EQ(save("", "1").pictures.size(), 1u);
    std::string taken;
    for (auto& [entry_name, content] : fx::read_entries(dir / "out1.xlsx")) {
        if (entry_name != "xl/worksheets/sheet1.xml") {
            continue;
        }
        const auto at = content.find("DISPIMG(\"");
        ASSERT_NE(at, std::string::npos) << content;
        // DISPIMG(" is 9 characters long, and the name after it is 35, the length of OLD_NAME.
        taken = content.substr(at + 9, 35);
    }
    // Z1 now names the very picture name that the first save chose, with no cell-image part behind
    // it. The save has to choose another name for B2, or Z1 would resolve to the new picture.
    const auto second = save("<c r=\"Z1\" t=\"str\"><f>_xlfn.DISPIMG(\"" + taken +
                                 "\",1)</f><v>=DISPIMG(\"" + taken + "\",1)</v></c>",
                             "2");
    std::map<std::string, fx::ResolvedPicture> by_cell;
    for (const auto& picture : second.pictures) {
        by_cell[picture.cell] = picture;
    }
    ASSERT_EQ(by_cell.count("B2"), 1u);
    EXPECT_EQ(by_cell["B2"].bytes, png);
    if (by_cell.count("Z1")) {
        EXPECT_EQ(by_cell["Z1"].media, "") << "Z1 came to show the picture";
    }
}

// What the Excel form cannot take without growing beyond any real workbook is refused before any
// download: a cell naming a block far beyond those stored (the placeholders that would keep it
// dangling), a metadata part naming a record type in each of its records.
TEST(InCellMergeRefusal, WhatWouldOutgrowAnyWorkbookIsRefused) {
    // Each record names its own type, 1 to 70000, and the part stores no metadataTypes, so all of
    // them dangle. The patch lambda captures this string by reference, so it must outlive the
    // cases.
    std::string records;
    for (int t = 1; t <= 70000; ++t) {
        records += "<bk><rc t=\"" + std::to_string(t) + "\" v=\"0\"/></bk>";
    }
    const struct {
        const char* name;
        std::string z1;
        std::function<void(Entries&)> patch;
        const char* says;
    } cases[] = {
        {"a vm far beyond the blocks",
         vm_z1(900000000),
         {},
         "names 900000000 value metadata blocks"},
        {"a record type in each record", vm_z1(1),
         [&](Entries& e) {
             add_part(e, "xl/metadata.xml", METADATA_TYPE, METADATA_CONTENT,
                      "<metadata xmlns=\"" + MAIN + "\"><valueMetadata>" + records +
                          "</valueMetadata></metadata>",
                      1);
         },
         "metadata record types"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Entries entries =
            fx::minimal_package("<worksheet xmlns=\"" + MAIN + "\"><sheetData><row r=\"1\">" +
                                c.z1 + "</row></sheetData></worksheet>");
        if (c.patch) {
            c.patch(entries);
        }
        const auto input = dir / "in.xlsx";
        fx::write_package(input, entries);
        auto book = xlsx::Workbook::load(input);
        // Only the library's own error counts as a refusal; another exception escapes and fails
        // the test. The same book is then checked for the other form, so a refusal must leave it
        // usable.
        try {
            book.check_cell_pictures(Placement::Excel);
            ADD_FAILURE() << "the workbook was taken";
        } catch (const xlsx::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        book.check_cell_pictures(Placement::Wps);  // the other form has no such numbers
    }
}

}  // namespace
