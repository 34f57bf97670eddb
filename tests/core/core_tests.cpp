/*
 * Pins down the small shared functions the rest of the program builds on: path and URL splitting,
 * file access, renaming, picture recognition, number and text formatting, time stamps and logging.
 * Most tests run a table of inputs through one function and name the failing row, and they share
 * no state with each other. Those that touch the disk use a temporary folder of their own. Several
 * expectations differ between Windows and other systems and are chosen at compile time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "core/double_text.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/picture_format.h"
#include "core/platform.h"
#include "core/program_folder.h"
#include "core/rename.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "core/url.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The extension runs from the last dot of the last path segment, and leading dots do not count:
// ".bashrc" and "..x" have none, while "a..b" gives ".b". A closing dot is an extension by itself,
// and the dot in "dir.d/name" belongs to the folder.
TEST(Paths, ExtensionRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"photo.jpg", ".jpg"},
        {"a/b/photo.JPEG", ".JPEG"},
        {".bashrc", ""},
        {"a..b", ".b"},
        {"x.", "."},
        {"..x", ""},
        {"dir.d/name", ""},
        {"3_4_Sheet1.avif.jpg", ".jpg"},
        {"noext", ""},
        {"原图/5_3_表.PNG", ".PNG"},
        {"", ""},
    };
    for (const auto& [path, ext] : cases) {
        EXPECT_EQ(core::extension_of(path), ext) << path;
    }
}

// Follows the same rule as extension_of: just the last extension is exchanged, and a name without
// one gets the new one appended. That is why ".bashrc" becomes ".bashrc.png" and
// "3_4_Sheet1.avif.jpg" becomes "3_4_Sheet1.avif.avif".
TEST(Paths, ReplaceExtension) {
    EXPECT_EQ(core::replace_extension("d/3_4_Sheet1.avif", ".jpg"), "d/3_4_Sheet1.jpg");
    EXPECT_EQ(core::replace_extension("d/name", ".gif"), "d/name.gif");
    EXPECT_EQ(core::replace_extension("d/.bashrc", ".png"), "d/.bashrc.png");
    EXPECT_EQ(core::replace_extension("3_4_Sheet1.avif.jpg", ".avif"), "3_4_Sheet1.avif.avif");
}

// Names travel through the program as UTF-8 strings and turn into paths at the file system, so the
// conversion must lose nothing in either direction.
TEST(Paths, Utf8RoundTrip) {
    const std::string name = "输出/原图/压缩后图片.jpg";
    EXPECT_EQ(core::to_utf8(core::to_path(name)), name);
    EXPECT_EQ(core::file_name_of(core::join_path("a/原图", "1_1_S.jpg")), "1_1_S.jpg");
}

// What the user sees: one kind of separator, the platform's own, however the path was put
// together.
TEST(Paths, DisplayPathUsesThePlatformsSeparators) {
#ifdef _WIN32
    const char* const expected[] = {"Z:\\表格 数据\\商品清单_1\\原图\\6_2_页.jpg",
                                    "\\\\srv\\共享\\a.xlsx", "book.xlsx", ""};
#else
    // Outside Windows a backslash is an ordinary character in a file name, so the mixed path must
    // come back unchanged. On Windows the slashes become backslashes, including the two that open
    // a network share.
    const char* const expected[] = {"Z:/表格 数据/商品清单_1\\原图\\6_2_页.jpg",
                                    "//srv/共享/a.xlsx", "book.xlsx", ""};
#endif
    const char* const paths[] = {"Z:/表格 数据/商品清单_1\\原图\\6_2_页.jpg", "//srv/共享/a.xlsx",
                                 "book.xlsx", ""};
    for (std::size_t i = 0; i < std::size(paths); ++i) {
        EXPECT_EQ(core::display_path(paths[i]), expected[i]) << paths[i];
    }
}

TEST(FileIo, BytesGoInAndOutWholeAndFailuresNameThePath) {
    test_support::TempDir dir("veltrano-core");
    const std::string path = dir.file("原图 1.bin");
    // The length 4 is given explicitly because the text begins with a zero byte, where a plain C
    // string would end. The "\r\n" would reveal a file opened in text mode on Windows.
    const std::string bytes = std::string("\0\xFF\r\n", 4) + std::string(300000, 'x');
    core::write_file(path, bytes);
    EXPECT_EQ(core::read_file(path), bytes);
    EXPECT_EQ(core::read_file_head(path, 3), bytes.substr(0, 3));
    // Asks for 1048576 bytes of a file with 300004: a short file is returned whole and is not an
    // error.
    EXPECT_EQ(core::read_file_head(path, 1 << 20), bytes);
    core::write_file(path, "short");  // emptied first
    EXPECT_EQ(core::read_file(path), "short");

    // Only the start of each message is fixed. What follows the colon is the reason, whose wording
    // can differ between systems.
    const std::pair<std::function<void()>, std::string> failures[] = {
        {[&] { core::read_file(dir.file("absent")); },
         "cannot open '" + dir.file("absent") + "': "},
        {[&] { core::write_file(dir.file("no/such/folder"), "x"); },
         "cannot open '" + dir.file("no/such/folder") + "' for writing: "},
    };
    for (const auto& [call, start] : failures) {
        try {
            call();
            // Reached when the call returns normally, so a missing exception is a failure too.
            ADD_FAILURE() << start;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(core::starts_with(e.what(), start)) << e.what();
        }
    }
}

// The usual rename on POSIX systems silently replaces an existing target. This one must throw
// instead and leave the target's content alone.
TEST(Platform, RenameNeverReplaces) {
    test_support::TempDir dir("veltrano-core");
    core::write_file(dir.file("甲.jpg"), "a");
    core::write_file(dir.file("乙.jpg"), "b");
    EXPECT_THROW(core::rename_no_replace(dir.file("甲.jpg"), dir.file("乙.jpg")),
                 std::runtime_error);
    EXPECT_EQ(core::read_file(dir.file("乙.jpg")), "b");
    core::rename_no_replace(dir.file("甲.jpg"), dir.file("丙 1.jpg"));
    EXPECT_EQ(core::read_file(dir.file("丙 1.jpg")), "a");
    EXPECT_FALSE(std::filesystem::exists(dir / "甲.jpg"));
}

// Far beyond Windows' classic 260-character limit, below folders with Chinese names.
TEST(Platform, LongPathsWork) {
    test_support::TempDir dir("veltrano-core");
    std::filesystem::path deep = dir.path();
    for (int i = 0; i < 12; ++i) {
        // Each name has 3 + 1 + 24 = 28 characters, 29 with the separator, so twelve levels add
        // 348 characters. In UTF-8 a name takes 9 + 1 + 24 = 34 bytes, 35 with the separator, or
        // 420 in all, which satisfies the check for more than 400.
        deep /= core::to_path("文件夹 " + std::string(24, static_cast<char>('a' + i)));
    }
    ASSERT_GT(core::to_utf8(deep).size(), 400u);
    // Standard library calls need the path converted by system_path first, whereas the core
    // functions below are given the plain path.
    std::filesystem::create_directories(core::system_path(deep));
    const std::string file = core::to_utf8(deep / "图片.jpg");
    core::write_file(file, "bytes");
    EXPECT_EQ(core::read_file(file), "bytes");
    core::rename_no_replace(file, core::to_utf8(deep / "改名.jpg"));
    EXPECT_EQ(core::read_file(core::to_utf8(deep / "改名.jpg")), "bytes");
#ifdef _WIN32
    EXPECT_TRUE(core::system_path(deep).native().starts_with(LR"(\\?\)"));
    EXPECT_EQ(core::system_path(dir.path()), dir.path());  // short paths stay as they are
#endif
}

// A spreadsheet program keeps the workbook it shows open for writing and lets others read it.
TEST(Platform, FileHeldOpenByAnotherProgramStillReads) {
    test_support::TempDir dir("veltrano-core");
    const std::string path = dir.file("工作簿.xlsx");
    core::write_file(path, "workbook");
#ifdef _WIN32
    // The holder has write access and shares reading only. Windows then admits a second opener
    // only if that one in turn allows others to write, so read_file must open the file with that
    // sharing mode.
    HANDLE held = CreateFileW(core::to_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
    // A plain open places no lock on these systems, so here the test just reads the file while a
    // second handle is open.
    const core::File held = core::open_file(path, "rb");
#endif
    EXPECT_EQ(core::read_file(path), "workbook");
#ifdef _WIN32
    CloseHandle(held);
#endif
}

// The folder is recognised by the test program lying in it, under its name with or without ".exe".
TEST(Platform, ProgramFolderIsTheExecutables) {
    const std::filesystem::path folder = core::executable_folder();
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(folder / "core_tests.exe") ||
                std::filesystem::exists(folder / "core_tests"));
    // No test here sets another program folder, so the default, the executable's own folder, must
    // come back.
    EXPECT_EQ(core::program_folder(), core::to_utf8(folder));
}

// The host part keeps its case, port and user data. A ";" suffix is cut from the last path segment
// but stays in earlier ones, as in "/a;b/c.png". The first "#" ends the query, so a "?" after it
// belongs to the fragment. Tabs and newlines are dropped wherever they stand.
TEST(Url, Components) {
    struct Case {
        const char* url;
        const char* netloc;
        const char* path;
        const char* query;
        const char* fragment;
    } cases[] = {
        {"https://Img.Example.com:8080/a/b.JPG?x=1#f", "Img.Example.com:8080", "/a/b.JPG", "x=1",
         "f"},
        {"http://user:pw@host/p.jpg;v=2?q", "user:pw@host", "/p.jpg", "q", ""},
        {"http://host/a;b/c.png", "host", "/a;b/c.png", "", ""},
        {"http://host/p#frag?not=query", "host", "/p", "", "frag?not=query"},
        {"http://host?only=query", "host", "", "only=query", ""},
        {"http://ho\tst/a\nb.jpg", "host", "/ab.jpg", "", ""},
        {"http://[::1]:8080/x.gif", "[::1]:8080", "/x.gif", "", ""},
    };
    for (const auto& c : cases) {
        const core::UrlParts p = core::split_url(c.url);
        EXPECT_EQ(p.netloc, c.netloc) << c.url;
        EXPECT_EQ(p.path, c.path) << c.url;
        EXPECT_EQ(p.query, c.query) << c.url;
        EXPECT_EQ(p.fragment, c.fragment) << c.url;
    }
    // The dot in the query must not be mistaken for a file extension, and a path ending in a slash
    // has an empty last segment.
    EXPECT_EQ(core::last_path_segment("http://h/a/photo.PNG?x=.gif"), "photo.PNG");
    EXPECT_EQ(core::last_path_segment("http://h/a/"), "");
}

// Square brackets enclose an IPv6 host. Either one without its partner raises UrlError rather than
// giving a half-parsed host.
TEST(Url, UnbalancedBracketsAreRejected) {
    EXPECT_THROW(core::split_url("http://[::1/x.jpg"), core::UrlError);
    EXPECT_THROW(core::split_url("http://host]/x.jpg"), core::UrlError);
}

// The same leading bytes through each step's table: where the steps differ, they differ on purpose.
TEST(PictureFormats, EachStepRecognisesByItsOwnTable) {
    using core::PictureFormat;
    using namespace std::string_literals;
    constexpr std::optional<PictureFormat> none;
    // One input with three expected answers: the format by the download's signatures, by the
    // sniffer and by the decoders. An empty optional means not recognised.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<PictureFormat> download, sniffer, decoders;
    };
    // A BMP start of 18 bytes: the two letters, twelve zero bytes and the little-endian size 40 of
    // the header that follows. The s suffix keeps the zero bytes, which a plain C string would cut
    // off.
    const std::string bmp_header = "BM"s + std::string(12, '\0') + "\x28\0\0\0"s;
    // The download takes any RIFF file for WebP, the sniffer also finds "WEBP" at offset 12, and
    // the decoders insist on offset 8. "BM" alone satisfies the download but not the decoders, and
    // a cursor file needs at least one entry. The AVIF and HEIC texts are split after \x1C because
    // the following "f" is a hex digit and would be read as part of the escape.
    const Case cases[] = {
        {"jpeg", "\xFF\xD8\xFF\xE0"s, PictureFormat::Jpeg, PictureFormat::Jpeg,
         PictureFormat::Jpeg},
        {"png", "\x89PNG\r\n\x1A\n"s, PictureFormat::Png, PictureFormat::Png, PictureFormat::Png},
        {"gif87a", "GIF87a"s, PictureFormat::Gif, PictureFormat::Gif, PictureFormat::Gif},
        {"webp", "RIFF\0\0\0\0WEBPVP8 "s, PictureFormat::Webp, PictureFormat::Webp,
         PictureFormat::Webp},
        {"riff_wave", "RIFF\0\0\0\0WAVEfmt "s, PictureFormat::Webp, none, none},
        {"riff_webp_late", "RIFF\0\0\0\0AVI WEBP"s, PictureFormat::Webp, PictureFormat::Webp, none},
        {"bmp", bmp_header, PictureFormat::Bmp, none, PictureFormat::Bmp},
        {"bm_alone", "BMxx"s, PictureFormat::Bmp, none, none},
        {"tiff", "II*\0"s, none, none, PictureFormat::Tiff},
        {"avif",
         "\0\0\0\x1C"
         "ftypavif\0\0\0\0mif1"s,
         none, PictureFormat::Avif, PictureFormat::Heif},
        {"heic",
         "\0\0\0\x1C"
         "ftypheic\0\0\0\0mif1"s,
         none, none, PictureFormat::Heif},
        {"ico", "\0\0\1\0\1\0"s, none, none, PictureFormat::Ico},
        {"cur", "\0\0\2\0\1\0"s, none, none, PictureFormat::Cur},
        {"cur_without_entries", "\0\0\2\0\0\0"s, none, none, none},
        {"svg", "<?xml version=\"1.0\"?>\n<svg/>"s, none, none, PictureFormat::Svg},
        {"html", "<html></html>"s, none, none, none},
        {"empty", ""s, none, none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::download_signature(c.bytes), c.download);
        EXPECT_EQ(core::sniffed_format(c.bytes), c.sniffer);
        EXPECT_EQ(core::decodable_format(c.bytes), c.decoders);
    }
    // The check before storing: the download's signatures for the asked format only.
    EXPECT_TRUE(core::has_signature("GIF89a", PictureFormat::Gif));
    // Two bytes are enough for BMP but not for JPEG, as the check on "\xFF\xD8" below shows.
    EXPECT_TRUE(core::has_signature("BM", PictureFormat::Bmp));
    EXPECT_FALSE(core::has_signature("GIF89a", PictureFormat::Png));
    EXPECT_FALSE(core::has_signature("\xFF\xD8", PictureFormat::Jpeg));
    EXPECT_EQ(core::format_name(PictureFormat::Cur), "CUR");
    EXPECT_EQ(core::format_extension(PictureFormat::Jpeg), ".jpg");
}

// Writes the fewest digits that read back as the same double, with ".0" on whole numbers.
// Exponents appear from 1e16 upwards and below 0.0001, with at least two digits, as in "5e-05".
// Column widths such as 200 / 7 show up in the log in this form.
TEST(DoubleText, ShortestRoundTrip) {
    const std::pair<double, const char*> cases[] = {
        {19.0, "19.0"},
        {200.0 / 7, "28.571428571428573"},
        {4800.0 / 7, "685.7142857142857"},
        {59.0 / 7, "8.428571428571429"},
        {0.0, "0.0"},
        {-1.5, "-1.5"},
        {1e16, "1e+16"},
        {123456789012345.0, "123456789012345.0"},
        {0.0001, "0.0001"},
        {0.00005, "5e-05"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(core::format_double(value), text);
    }
}

TEST(Text, Helpers) {
    // Only A to Z change; the bytes of "Ä" pass through untouched, so the text stays valid UTF-8.
    EXPECT_EQ(core::ascii_lower("ÄBC.JPG"), "Äbc.jpg");
    EXPECT_EQ(core::count_occurrences("http://a?u=http://b", "http://"), 2u);
    EXPECT_EQ(core::replace_all("My Sheet 1", " ", "_"), "My_Sheet_1");
}

// Quoted texts keep their beginning and end on a whole UTF-8 character, "…" included.
TEST(Text, CutTextKeepsWholeCharactersWithinTheLimit) {
    const std::string chinese = "图片链接";  // four characters of three bytes
    // The limit counts bytes, and the "…" takes three of them. Within 10, "eleven char" keeps 7
    // bytes, "eleven ", and ends up at exactly 10. For "abc图片链接" within 7, four bytes remain, the
    // fourth would split a character, and "abc…" is left.
    const struct {
        std::string text;
        size_t max;
        std::string cut;
    } cases[] = {
        {"short", 10, "short"},          {"exactly10!", 10, "exactly10!"},
        {"eleven char", 10, "eleven …"}, {chinese, 12, chinese},
        {chinese, 11, "图片…"},  // 8 bytes would split the third character: back to 6
        {chinese, 9, "图片…"},           {chinese, 8, "图…"},
        {"abc" + chinese, 7, "abc…"},    {"", 3, ""},
    };
    for (const auto& c : cases) {
        const std::string got = core::cut_text(c.text, c.max);
        EXPECT_EQ(got, c.cut) << c.text << " within " << c.max;
        EXPECT_LE(got.size(), c.max);
    }
    // Without a second argument the default limit applies. The text is made of one-byte
    // characters, so nothing is lost at a character boundary and the limit is met exactly.
    EXPECT_EQ(core::cut_text(std::string(5000, 'x')).size(), core::QUOTED_TEXT_BYTES);
}

TEST(Timestamp, Formats) {
    // regex_match has to cover the whole string, so extra characters fail as well. The first form
    // has no colons, which Windows does not allow in file names.
    EXPECT_TRUE(std::regex_match(core::stamp_for_file_name(), std::regex(R"(\d{8}_\d{6})")));
    EXPECT_TRUE(std::regex_match(core::stamp_for_run_log(), std::regex(R"(\d\d:\d\d:\d\d)")));
    EXPECT_TRUE(
        std::regex_match(core::stamp_for_log(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    // The bound tells milliseconds from seconds: a count of seconds since 1970 would be about a
    // thousand times too small.
    EXPECT_GT(core::now_ms(), 1'600'000'000'000LL);
}

TEST(Log, CaptureSeesEveryLevel) {
    // The capture has to exist before the first message is logged.
    core::LogCapture capture;
    core::log_debug("d {not a format}");
    core::log_info("i");
    core::log_warning("w");
    core::log_error("e");
    // The level is a lower bound: Debug returns all four messages, and the default leaves the
    // debug one out. The braces in that message must not be taken for format fields.
    EXPECT_EQ(capture.messages(core::LogLevel::Debug).size(), 4u);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"i", "w", "e"}));
    EXPECT_TRUE(capture.contains(core::LogLevel::Warning, "w"));
}

}  // namespace
