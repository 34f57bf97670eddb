// The sniffer: its signatures on the leading bytes, the extension correction and the rename that
// never replaces a file.
#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>

#include "core/log.h"
#include "core/paths.h"
#include "core/picture_format.h"
#include "fixtures.h"
#include "imaging/imaging.h"

namespace {

using namespace std::string_literals;
using imaging::detect_image_type_and_fix_extension;
using imaging_test::read_bytes;
using imaging_test::TempFolder;
using imaging_test::write_bytes;

// Checks format detection at two levels: signatures matched on bytes in memory, and the file
// function that also corrects a wrong extension on disk. The file tests write bytes into a fresh
// folder, start a log capture, make the call, then compare the returned path and format, the files
// on disk and the messages. A failure comes back as the unchanged path, no format and one error
// message instead of an exception, which is why the log is part of what is tested.
bool exists(const std::string& path) { return std::filesystem::exists(core::to_path(path)); }

// The format's name as the sniffer logs it, or absent.
std::optional<std::string> name_of(std::optional<core::PictureFormat> format) {
    // An absent format stays absent, so a table can expect std::nullopt and a name through the
    // same comparison.
    if (!format) {
        return std::nullopt;
    }
    return std::string(core::format_name(*format));
}

// The bytes are a std::string built from s literals because many signatures contain zero bytes, at
// which a plain C string would end.
struct SniffCase {
    const char* name;
    std::string bytes;
    std::optional<std::string> format;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class ImagingSniffSignatures : public testing::TestWithParam<SniffCase> {};

TEST_P(ImagingSniffSignatures, MatchesTheFirstSignatureOnSixteenBytes) {
    EXPECT_EQ(name_of(core::sniffed_format(GetParam().bytes)), GetParam().format);
}

// Brand "mif1" first, "avif" only among the compatible brands after byte 16.
const std::string kMif1Avif =
    "\0\0\0\x1C"
    "ftypmif1"
    "\0\0\0\0"
    "mif1avifmiaf"s;

// Several rows sit on either side of the 16-byte window. In avif_zeros_ftyp_avif_apart the brand
// fills bytes 12 to 15 and counts; in kMif1Avif it starts at byte 20 and in riff_webp_beyond_16
// WEBP starts at byte 16, so neither does. Literals are split after \x1C and \x18 because the f of
// ftyp is a hex digit and would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, ImagingSniffSignatures,
    testing::Values(SniffCase{"jpeg_three_bytes", "\xFF\xD8\xFF"s, "JPEG"},
                    SniffCase{"jpeg_two_bytes", "\xFF\xD8"s, std::nullopt},
                    SniffCase{"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "PNG"},
                    SniffCase{"png_signature_cut", "\x89PNG\r\n\x1A"s, std::nullopt},
                    SniffCase{"gif87a", "GIF87a\x01\0"s, "GIF"},
                    SniffCase{"gif89a", "GIF89a"s, "GIF"},
                    SniffCase{"gif_other_version", "GIF88a"s, std::nullopt},
                    SniffCase{"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "WEBP"},
                    SniffCase{"riff_wave", "RIFF\x24\0\0\0WAVEfmt "s, std::nullopt},
                    SniffCase{"riff_webp_beyond_16",
                              "RIFF\x24\0\0\0AVI LIST"
                              "WEBP"s,
                              std::nullopt},
                    SniffCase{"webp_without_riff", "RIFX\x24\0\0\0WEBPVP8 "s, std::nullopt},
                    SniffCase{"avif_major_brand",
                              "\0\0\0\x1C"
                              "ftypavif\0\0\0\0"s,
                              "AVIF"},
                    SniffCase{"avif_zeros_ftyp_avif_apart", "\0\0\0 ftypmif1avif"s, "AVIF"},
                    SniffCase{"ftypavif_without_zeros", "\0\0\x01\0ftypavif"s, "AVIF"},
                    SniffCase{"avif_brand_beyond_16", kMif1Avif, std::nullopt},
                    SniffCase{"heic",
                              "\0\0\0\x18"
                              "ftypheic\0\0\0\0"s,
                              std::nullopt},
                    SniffCase{"empty", ""s, std::nullopt},
                    SniffCase{"bmp", "BM\x36\0\0\0\0\0\0\0\x36\0\0\0\x28\0"s, std::nullopt}),
    [](const testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

// The warning holds just the "old -> new" part of the message. Being non-null also tells the test
// to expect a rename, so a row with a warning needs an expected_file that differs from file.
struct RenameCase {
    const char* name;
    const char* file;
    std::string bytes;
    const char* expected_file;
    const char* format;
    const char* warning;  // nullptr: the file keeps its name
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class ImagingSniffRename : public testing::TestWithParam<RenameCase> {};

TEST_P(ImagingSniffRename, GivesTheFileItsFormatsExtension) {
    const RenameCase& c = GetParam();
    TempFolder folder;
    const std::string path = folder.path(c.file);
    write_bytes(path, c.bytes);
    // The capture starts after the file is written and must be alive during the call, since the
    // messages are compared as a complete list.
    core::LogCapture log;

    const auto result = detect_image_type_and_fix_extension(path);

    const std::string expected = folder.path(c.expected_file);
    EXPECT_EQ(result.path, expected);
    EXPECT_EQ(name_of(result.format), std::optional<std::string>(c.format));
    EXPECT_TRUE(exists(expected));
    EXPECT_EQ(read_bytes(expected), c.bytes);
    std::vector<std::string> lines = {"检测到图片格式: "s + c.format};
    if (c.warning) {
        // The old name must be gone: a copy under the new name would pass the checks above but
        // leave two files.
        EXPECT_FALSE(exists(path));
        lines.push_back("文件扩展名不匹配实际格式，修正: "s + c.warning);
        lines.push_back("已重命名文件: " + path + " -> " + expected);
    }
    // Compares the whole list, so an extra, missing or reordered message fails. The levels are
    // checked separately below, for the detection and the mismatch line.
    EXPECT_EQ(log.messages(), lines);
    EXPECT_TRUE(log.contains(core::LogLevel::Info, lines[0]));
    if (c.warning) {
        EXPECT_TRUE(log.contains(core::LogLevel::Warning, lines[1]));
    }
}

// The extension is compared without regard to case, yet has one accepted spelling per format:
// a.JPG stays, while a.JPEG becomes a.jpg and is logged in lower case as .jpeg. Just the last
// extension is replaced, so 3_4_Sheet1.avif.jpg becomes 3_4_Sheet1.avif.avif. A name without an
// extension gets one added, and its warning then starts with the empty old extension.
INSTANTIATE_TEST_SUITE_P(
    Extensions, ImagingSniffRename,
    testing::Values(RenameCase{"png_named_jpg", "1_2_Sheet1.jpg", "\x89PNG\r\n\x1A\n"s,
                               "1_2_Sheet1.png", "PNG", ".jpg -> .png"},
                    RenameCase{"jpeg_named_jpeg", "a.jpeg", "\xFF\xD8\xFF\xE0"s, "a.jpg", "JPEG",
                               ".jpeg -> .jpg"},
                    RenameCase{"jpeg_named_upper_jpeg", "a.JPEG", "\xFF\xD8\xFF"s, "a.jpg", "JPEG",
                               ".jpeg -> .jpg"},
                    RenameCase{"jpeg_named_upper_jpg_kept", "a.JPG", "\xFF\xD8\xFF"s, "a.JPG",
                               "JPEG", nullptr},
                    RenameCase{"png_named_png_kept", "图片.png", "\x89PNG\r\n\x1A\n"s, "图片.png",
                               "PNG", nullptr},
                    RenameCase{"gif_without_extension", "3_4_Sheet1", "GIF89a"s, "3_4_Sheet1.gif",
                               "GIF", " -> .gif"},
                    RenameCase{"avif_double_ending", "3_4_Sheet1.avif.jpg",
                               "\0\0\0\x1C"
                               "ftypavif\0\0\0\0"s,
                               "3_4_Sheet1.avif.avif", "AVIF", ".jpg -> .avif"},
                    RenameCase{"webp_named_jpg", "链接.jpg", "RIFF\0\0\0\0WEBPVP8L"s, "链接.webp",
                               "WEBP", ".jpg -> .webp"}),
    [](const testing::TestParamInfo<RenameCase>& info) { return std::string(info.param.name); });

TEST(ImagingSniff, RenameNeverReplacesAnExistingFile) {
    TempFolder folder;
    const std::string path = folder.path("5_1_Sheet1.jpg");
    const std::string other = folder.path("5_1_Sheet1.png");
    write_bytes(path, "\x89PNG\r\n\x1A\n-downloaded"s);
    write_bytes(other, "already here");
    core::LogCapture log;

    const auto result = detect_image_type_and_fix_extension(path);

    EXPECT_EQ(result.path, path);
    // The format is dropped although PNG was detected and logged, so a caller cannot take the
    // result for a corrected file.
    EXPECT_EQ(result.format, std::nullopt);
    EXPECT_EQ(read_bytes(path), "\x89PNG\r\n\x1A\n-downloaded"s);
    EXPECT_EQ(read_bytes(other), "already here");
    const auto lines = log.messages();
    // Detection, mismatch and error: the "renamed" message must not appear when the rename did not
    // happen.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "检测到图片格式: PNG");
    EXPECT_TRUE(
        log.contains(core::LogLevel::Warning, "文件扩展名不匹配实际格式，修正: .jpg -> .png"));
    EXPECT_TRUE(lines[2].starts_with("检测图片类型出错: ")) << lines[2];
    EXPECT_NE(lines[2].find("exists"), std::string::npos) << lines[2];
    EXPECT_EQ(log.messages(core::LogLevel::Error).size(), 1u);
}

TEST(ImagingSniff, UnreadableOrUnknownFilesGiveNoFormat) {
    TempFolder folder;
    {
        // Each capture has its own block, so it ends before the next one starts and the error
        // counts do not mix.
        core::LogCapture log;
        const std::string missing = folder.path("missing.jpg");
        const auto result = detect_image_type_and_fix_extension(missing);
        EXPECT_EQ(result.path, missing);
        EXPECT_EQ(result.format, std::nullopt);
        const auto errors = log.messages(core::LogLevel::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("检测图片类型出错: ")) << errors[0];
    }
    {
        core::LogCapture log;
        // An empty name gives the path of the folder itself, which exists but cannot be read as a
        // file; that counts as an error, like a missing file.
        const auto result = detect_image_type_and_fix_extension(folder.path(""));  // a folder
        EXPECT_EQ(result.format, std::nullopt);
        EXPECT_EQ(log.messages(core::LogLevel::Error).size(), 1u);
    }
    // Readable content without a known signature keeps its .jpg name. The second pass writes over
    // the same page.jpg, so the empty file comes first and the HTML text replaces it.
    for (const std::string& bytes : {""s, "<html>not a picture</html>"s}) {
        const std::string path = folder.path("page.jpg");
        write_bytes(path, bytes);
        core::LogCapture log;
        const auto result = detect_image_type_and_fix_extension(path);
        EXPECT_EQ(result.path, path);
        EXPECT_EQ(result.format, std::nullopt);
        EXPECT_TRUE(log.messages(core::LogLevel::Debug).empty());
        EXPECT_TRUE(exists(path));
    }
}

}  // namespace
