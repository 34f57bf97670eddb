/*
 * Checks the functions that turn a sheet title and a link into the name of a picture file. A title
 * goes through file_name_part to become one path segment, link_extension takes the suffix from the
 * link, and planned_stem puts row and column before the cleaned title. The cases pin exact
 * strings, so a change to any replacement rule shows here first.
 */
#include <gtest/gtest.h>

#include "core/url.h"
#include "processing/naming.h"

namespace processing {
namespace {

// A title made of dots alone becomes a single underscore whatever its length, while dots beside
// other characters stay.
TEST(PassNaming, FileNamePartKeepsRealTitlesAndDefusesPathCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"My_Sheet", "My_Sheet"},
        {"商品_列表", "商品_列表"},
        {"Q1 (2024)", "Q1 (2024)"},
        {"a.b", "a.b"},
        {"a/b", "a_b"},
        {"..\\..\\x", ".._.._x"},
        {"C:evil", "C_evil"},
        {"a*b?c\"d<e>f|g", "a_b_c_d_e_f_g"},
        {"tab\there\nnl\x7f", "tab_here_nl_"},
        {"..", "_"},
        {".", "_"},
        {"....", "_"},
        {"", ""},
    };
    for (const auto& [title, expected] : cases) {
        EXPECT_EQ(file_name_part(title), expected) << title;
    }
}

TEST(PassNaming, UnderscoredTitleReplacesBlanksOnly) {
    EXPECT_EQ(underscored_title("My Sheet  2"), "My_Sheet__2");
    EXPECT_EQ(underscored_title("a\tb/c"), "a\tb/c");
}

// Query, fragment and parameters behind a semicolon are cut before the dot is sought. A name with
// no dot, or only a leading one, gives .jpg.
TEST(PassNaming, ExtensionComesFromTheLastPathSegment) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/p/photo.PNG?x=1.gif", ".PNG"},
        {"https://h/p/a.jpeg#frag.png", ".jpeg"},
        {"http://h/p/a.webp;v=1.png", ".webp"},
        {"http://h/p/", ".jpg"},
        {"http://h/p/name", ".jpg"},
        {"http://h", ".jpg"},
        {"http://h/.hidden", ".jpg"},
        {"http://h/dir.d/name", ".jpg"},
        {"http://h/a.b.tar", ".tar"},
        {"http://h/a.b:c", ".b_c"},
#ifdef _WIN32
        {"http://h/x.j\\..\\pg", ".jpg"},
#else
        {"http://h/x.j\\..\\pg", "._pg"},
#endif
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(link_extension(url), expected) << url;
    }
    EXPECT_THROW(link_extension("http://[bad/x.jpg"), core::UrlError);
}

TEST(PassNaming, PlannedStemUsesRowColumnAndSafeSheetPart) {
    EXPECT_EQ(planned_stem(5, 3, "My_Sheet"), "5_3_My_Sheet");
    EXPECT_EQ(planned_stem(12, 27, "../x"), "12_27_.._x");
    EXPECT_EQ(planned_stem(1, 1, ".."), "1_1__");
}

}  // namespace
}  // namespace processing
