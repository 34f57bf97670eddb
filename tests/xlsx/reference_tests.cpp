/*
 * Checks the conversions between column numbers and letters and between row and column pairs and
 * references such as C5, at the sheet's limits of 16384 columns and 1048576 rows. Input outside
 * them or malformed must throw, not be clamped.
 */
#include <gtest/gtest.h>

#include "xlsx/workbook.h"

namespace {

TEST(XlsxReference, ColumnLettersBothWays) {
    const std::pair<std::uint32_t, const char*> cases[] = {{1, "A"},     {26, "Z"},     {27, "AA"},
                                                           {52, "AZ"},   {53, "BA"},    {702, "ZZ"},
                                                           {703, "AAA"}, {16384, "XFD"}};
    // Letters count without a zero digit: ZZ is 26 * 26 + 26 = 702, so 703 starts over at AAA.
    for (const auto& [number, letters] : cases) {
        EXPECT_EQ(xlsx::column_letter(number), letters);
        EXPECT_EQ(xlsx::column_index(letters), number);
    }
    EXPECT_THROW(xlsx::column_letter(0), xlsx::Error);
    EXPECT_THROW(xlsx::column_letter(16385), xlsx::Error);
    for (const char* bad : {"", "XFE", "AAAA", "A1", "-"}) {
        EXPECT_THROW(xlsx::column_index(bad), xlsx::Error) << bad;
    }
}

TEST(XlsxReference, ParsesAndMakesCoordinates) {
    // The row comes first in the pair, the column second: C5 is (5, 3).
    EXPECT_EQ(xlsx::parse_reference("C5"), std::make_pair(5u, 3u));
    EXPECT_EQ(xlsx::parse_reference("$XFD$1048576"), std::make_pair(1048576u, 16384u));
    EXPECT_EQ(xlsx::parse_reference("aa10"), std::make_pair(10u, 27u));
    EXPECT_EQ(xlsx::make_reference(5, 3), "C5");
    xlsx::Cell cell;
    cell.row = 1048576;
    cell.column = 16384;
    EXPECT_EQ(cell.coordinate(), "XFD1048576");
    for (const char* bad :
         {"", "A", "5", "A0", "A01", "A1048577", "XFE1", "A1B", "A 1", "A-1", "1A"}) {
        EXPECT_THROW(xlsx::parse_reference(bad), xlsx::Error) << bad;
    }
}

}  // namespace
