// Peak memory of loading and walking small workbooks that hold a lot: a shared-strings part that
// inflates far (long strings, short ones, or hundreds of millions of empty ones), one big
// relationships part named by many sheets, and a hyperlink over the whole
// sheet. Each load runs in a child process under an 8 GiB address-space cap, so its peak is its
// own and an exhausted cap shows as a failure instead of swapping.
//
//   xlsx_memory_bench [sst_mib [rels_mib [sheets]]]   defaults 1024, 100, 40
//   xlsx_memory_bench --load path                      only the child's work
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_support.h"
#include "streamed_zip.h"
#include "xlsx/workbook.h"

namespace {

using bench::Entry;
using bench::entry_size;
using bench::Producer;
using bench::streamed_part;
using bench::write_zip;

constexpr rlim_t ADDRESS_SPACE_CAP = rlim_t{8} << 30;

const char* const NS =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
const char* const REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
const char* const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string relationships(const std::string& elements) {
    return std::string("<Relationships xmlns=\"") + REL_NS + "\">" + elements + "</Relationships>";
}
// Pastes id, type and target in unescaped, so callers must pass text that is already valid inside
// a double-quoted XML attribute. The type is the bare last word, such as hyperlink, because REL
// ends in a slash.
std::string relationship(const std::string& id, const std::string& type, const std::string& target,
                         bool external = false) {
    return "<Relationship Id=\"" + id + "\" Type=\"" + REL + type + "\" Target=\"" + target + "\"" +
           (external ? " TargetMode=\"External\"" : "") + "/>";
}

// The package around one worksheet part, named by `sheets` <sheet> entries.
std::vector<Entry> package(std::string sheet_xml, int sheets, bool with_sst) {
    std::vector<Entry> entries;
    entries.push_back({"[Content_Types].xml",
                       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                       "content-types\"><Default Extension=\"xml\" "
                       "ContentType=\"application/xml\"/></Types>",
                       {}});
    entries.push_back({"_rels/.rels",
                       relationships(relationship("rId1", "officeDocument", "xl/workbook.xml")),
                       {}});
    std::string list;
    // Every entry has its own name and sheetId but the same r:id, so with sheets = 40 the workbook
    // lists 40 sheets that all resolve to the one sheet1.xml, stored once in the file.
    for (int i = 1; i <= sheets; ++i) {
        list += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) +
                "\" r:id=\"rId1\"/>";
    }
    entries.push_back({"xl/workbook.xml",
                       std::string("<workbook ") + NS + "><sheets>" + list + "</sheets></workbook>",
                       {}});
    std::string rels = relationship("rId1", "worksheet", "worksheets/sheet1.xml");
    // Only the reference is written here. A caller that passes with_sst must append
    // xl/sharedStrings.xml itself, or rId2 points at nothing.
    if (with_sst) rels += relationship("rId2", "sharedStrings", "sharedStrings.xml");
    entries.push_back({"xl/_rels/workbook.xml.rels", relationships(rels), {}});
    entries.push_back({"xl/worksheets/sheet1.xml", std::move(sheet_xml), {}});
    return entries;
}

// Shared strings of about `bytes`, deflating about 300:1 to 400:1, under the 500:1 guard for big
// parts, as the workbooks of the report did: long strings, or many strings of two characters.
Producer shared_strings(std::uint64_t bytes, bool short_strings) {
    auto count = std::make_shared<std::uint64_t>(0);
    return streamed_part(std::string("<sst ") + NS + ">", "</sst>", bytes, [=](std::string& chunk) {
        const std::string run(3000, 'a');
        // One call adds 1024 rounds, about 3 MB of long strings or 4.7 MB of short ones.
        // streamed_part checks the size only between calls, so the part can exceed `bytes` by
        // about one such chunk.
        for (int i = 0; i < 1024; ++i, ++*count) {
            if (short_strings) {
                // 256 equal strings of 18 bytes make 4608 bytes of markup, then comes one string
                // with the running number. That number differs each round, so the data is not one
                // unbroken repetition, which would deflate further.
                for (int k = 0; k < 256; ++k) chunk += "<si><t>ab</t></si>";
                chunk += "<si><t>" + std::to_string(*count) + "</t></si>";
            } else {
                chunk += "<si><t>" + run + std::to_string(*count) + "</t></si>";
            }
        }
    });
}

// About `bytes` of empty shared strings, hundreds of millions of them, a random blank after
// some of them so that the part deflates about 110:1, under the guard for big parts.
Producer empty_shared_strings(std::uint64_t bytes) {
    auto random = std::make_shared<std::uint32_t>(12345);
    return streamed_part(std::string("<sst ") + NS + ">", "</sst>", bytes, [=](std::string& chunk) {
        for (int i = 0; i < 65536; ++i) {
            // Five bytes per string, plus a blank after about one in six: 1900 MiB comes to some
            // 385 million strings.
            chunk += "<si/>";
            if (i % 3 == 0) {
                *random = *random * 1103515245u + 12345u;
                // Takes bit 16 because the low bits of such a generator, modulo 2^32, repeat after
                // very few steps; the lowest one merely alternates.
                if ((*random >> 16) & 1u) chunk += ' ';
            }
        }
    });
}

// A worksheet's relationships of about `bytes`: external hyperlinks.
Producer hyperlink_relationships(std::uint64_t bytes) {
    auto count = std::make_shared<std::uint64_t>(0);
    return streamed_part(std::string("<Relationships xmlns=\"") + REL_NS + "\">",
                         "</Relationships>", bytes, [=](std::string& chunk) {
                             for (int i = 0; i < 4096; ++i, ++*count) {
                                 const std::string n = std::to_string(*count);
                                 // Ids start at rId10, the one the worksheet's hyperlink names, so
                                 // the first relationship is in use and the others are only
                                 // weight. At roughly 186 bytes each, 100 MiB holds about 560,000
                                 // of them.
                                 chunk += relationship(
                                     "rId" + std::to_string(*count + 10), "hyperlink",
                                     "https://example.com/pictures/" + n + ".jpg", true);
                             }
                         });
}

struct Case {
    std::string name;
    std::string path;
    std::uint64_t held = 0;  // what the workbook genuinely holds, inflated
    std::string held_what;
};

// Prints one outcome without a line break, because the parent puts the captured text in the middle
// of a table row. Returns 0 for a completed walk, 2 for exhausted memory and 3 for any other
// std::exception.
int run_load(const std::string& path) {
    rlimit cap{ADDRESS_SPACE_CAP, ADDRESS_SPACE_CAP};
    // Must come before the load, so that the load's own allocations count against the cap.
    setrlimit(RLIMIT_AS, &cap);
    try {
        auto book = xlsx::Workbook::load(path);
        std::uint64_t visited = 0;
        // The count runs over all sheets, so the positions of a worksheet part shared by several
        // sheets count once per sheet.
        for (std::size_t i = 0; i < book.sheet_count(); ++i)
            book.sheet(i).walk([&](const xlsx::Cell&) { ++visited; });
        std::printf("ok, %llu positions visited", static_cast<unsigned long long>(visited));
        return 0;
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, so that running into the cap is reported
        // apart from an input the loader rejects.
        std::printf("std::bad_alloc");
        return 2;
    } catch (const std::exception& e) {
        std::printf("refused: %s", e.what());
        return 3;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Checked first, because main starts itself again this way for each case; read as a size,
    // --load would parse as 0 and the child would build workbooks and start children of its own.
    if (argc == 3 && std::string(argv[1]) == "--load") return run_load(argv[2]);
    // In MiB, shifted left by 20 below. Text that is not a number gives 0, and then the shared
    // strings consist of the opening and closing tags alone.
    const std::uint64_t sst_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t rels_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
    const int sheets = argc > 3 ? std::atoi(argv[3]) : 40;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("veltrano-memory-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    std::vector<Case> cases;
    for (const bool short_strings : {false, true}) {
        Case c{short_strings ? "shared strings, 2 chars" : "shared strings, 3000 chars",
               (dir / "sst.xlsx").string(), 0, "sharedStrings.xml inflated"};
        c.path = (dir / (short_strings ? "sst-short.xlsx" : "sst-long.xlsx")).string();
        // A single cell pointing at string 0 keeps the worksheet tiny, so almost everything the
        // file holds is in the shared strings.
        auto entries = package(std::string("<worksheet ") + NS +
                                   "><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                                   "</row></sheetData></worksheet>",
                               1, true);
        entries.push_back(
            {"xl/sharedStrings.xml", {}, shared_strings(sst_mib << 20, short_strings)});
        write_zip(c.path, entries);
        // Read back from the finished archive, since the producer stops at the first chunk that
        // reaches the requested size and the exact length is known only afterwards.
        c.held = entry_size(c.path, "xl/sharedStrings.xml");
        cases.push_back(c);
    }
    {
        Case c{"shared strings, empty", (dir / "sst-empty.xlsx").string(), 0,
               "sharedStrings.xml inflated"};
        auto entries = package(std::string("<worksheet ") + NS +
                                   "><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                                   "</row></sheetData></worksheet>",
                               1, true);
        entries.push_back(
            {"xl/sharedStrings.xml", {}, empty_shared_strings(std::uint64_t{1900} << 20)});
        write_zip(c.path, entries);
        c.held = entry_size(c.path, "xl/sharedStrings.xml");
        cases.push_back(c);
    }
    {
        Case c{"relationships x" + std::to_string(sheets) + " sheets", (dir / "rels.xlsx").string(),
               0, "sheet1.xml.rels inflated"};
        // The link's rId10 is looked up in the rels part of sheet1.xml, which all `sheets` entries
        // share: a loader that kept a copy per sheet would hold 40 x 100 MiB with the defaults.
        auto entries = package(std::string("<worksheet ") + NS +
                                   "><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                                   "</sheetData><hyperlinks><hyperlink ref=\"A1\" r:id=\"rId10\"/>"
                                   "</hyperlinks></worksheet>",
                               sheets, false);
        entries.push_back(
            {"xl/worksheets/_rels/sheet1.xml.rels", {}, hyperlink_relationships(rels_mib << 20)});
        write_zip(c.path, entries);
        c.held = entry_size(c.path, "xl/worksheets/_rels/sheet1.xml.rels");
        cases.push_back(c);
    }
    {
        Case c{"hyperlink A1:XFD1048576", (dir / "range.xlsx").string(), 0, "whole file"};
        // One cell in the last corner and a link over 1,048,576 rows x 16,384 columns, about 17.2
        // billion positions: a loader that expanded the range cell by cell would run into the cap.
        auto entries = package(std::string("<worksheet ") + NS +
                                   "><sheetData><row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c>"
                                   "</row></sheetData><hyperlinks><hyperlink ref=\"A1:XFD1048576\" "
                                   "r:id=\"rId10\"/></hyperlinks></worksheet>",
                               1, false);
        entries.push_back(
            {"xl/worksheets/_rels/sheet1.xml.rels",
             relationships(relationship("rId10", "hyperlink", "https://example.com/a.jpg", true)),
             {}});
        write_zip(c.path, entries);
        // Here the size is that of the compressed file, not of an inflated part, so the ratio does
        // not compare directly with the rows above.
        c.held = std::filesystem::file_size(c.path);
        cases.push_back(c);
    }

    std::printf("%-28s %12s %14s %12s %8s %8s  %s\n", "case", "file bytes", "held bytes",
                "peak RSS kB", "peak/held", "seconds", "outcome (8 GiB address-space cap)");
    for (const Case& c : cases) {
        const bench::ChildRun run = bench::run_child({bench::self_exe(), "--load", c.path});
        // entry_size gives 0 when it cannot find the part; the ratio is then printed as 0.00
        // instead of dividing by zero.
        const double held_kb = static_cast<double>(c.held) / 1024.0;
        std::printf("%-28s %12llu %14llu %12ld %8.2f %8.2f  %s (held: %s)\n", c.name.c_str(),
                    static_cast<unsigned long long>(std::filesystem::file_size(c.path)),
                    static_cast<unsigned long long>(c.held), run.peak_kb,
                    held_kb > 0 ? static_cast<double>(run.peak_kb) / held_kb : 0.0, run.seconds,
                    run.out.c_str(), c.held_what.c_str());
    }
    std::filesystem::remove_all(dir);
    return 0;
}
