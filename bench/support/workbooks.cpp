/*
 * Writes the benchmark workbooks and fills the picture site that their links point to.
 * write_large_workbook goes through libxlsxwriter cell by cell, while write_link_workbook hands a
 * list of cells to the test support. The routes from add_near_pictures are what
 * write_link_workbook cycles through, so the site has to be filled first.
 */
#include "workbooks.h"

#include <xlsxwriter.h>

#include <cstdlib>
#include <iostream>

#include "photo.h"

namespace bench {

void write_large_workbook(const std::string& path, std::uint32_t rows,
                          const std::string& picture_url) {
    lxw_workbook* book = workbook_new(path.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(book, "数据");
    // 1000 rows give 50, so links fall on i = 25, 75 and so on to 975. Below LARGE_PICTURES rows
    // it is 0 and there are none; the test for that also guards the modulo. With 30 rows it is 1,
    // and the i / every limit stops after 20 links.
    const std::uint32_t every = rows / LARGE_PICTURES;
    for (std::uint32_t i = 0; i < rows; ++i) {
        for (int c = 0; c < LARGE_COLUMNS; ++c) {
            const auto column = static_cast<lxw_col_t>(c);
            if (c == 0 && i % 2 == 0) {
                const std::string target = "internal:数据!B" + std::to_string(i + 1);
                worksheet_write_url_opt(sheet, i, 0, target.c_str(), nullptr,
                                        ("行 " + std::to_string(i)).c_str(), nullptr);
            } else if (c == LARGE_COLUMNS - 1 && every > 0 && i % every == every / 2 &&
                       i / every < LARGE_PICTURES) {
                const std::string url = picture_url + "?n=" + std::to_string(i);
                worksheet_write_string(sheet, i, column, url.c_str(), nullptr);
            } else if (c % 3 == 2) {
                worksheet_write_number(sheet, i, column, i * 0.5 + c, nullptr);
            } else {
                // At most 5000 different texts, however many rows there are.
                const std::string text = "text " + std::to_string((i * 7 + c) % 5000);
                worksheet_write_string(sheet, i, column, text.c_str(), nullptr);
            }
        }
    }
    if (workbook_close(book) != LXW_NO_ERROR) {
        std::cerr << "cannot write the benchmark workbook\n";
        std::exit(1);
    }
}

std::vector<std::string> add_near_pictures(pass_test::PictureSite& site) {
    site.add("/small.jpg", {200, "image/jpeg", photo(640, 480, 20, ".jpg")});
    site.add("/wide.png", {200, "image/png", photo(1000, 500, 4, ".png")});
    site.add("/large.jpg", {200, "image/jpeg", photo(4000, 3000, 40, ".jpg")});
    // Repeats set the mix: links cycling through the list ask for the small picture seven times in
    // ten, the wide one twice and the large one once.
    return {"/small.jpg", "/small.jpg", "/small.jpg", "/wide.png", "/small.jpg",
            "/small.jpg", "/large.jpg", "/small.jpg", "/wide.png", "/small.jpg"};
}

void write_link_workbook(const std::filesystem::path& path, const pass_test::PictureSite& site,
                         const std::vector<std::string>& routes, int links) {
    std::vector<pass_test::FixtureCell> cells{{1, 1, "名称"}, {1, 2, "图片"}};
    for (int i = 0; i < links; ++i) {
        // Row 1 holds the headings. The query makes each address different even where the route
        // repeats; routes must not be empty, as its size is the divisor.
        const auto row = static_cast<std::uint32_t>(i + 2);
        cells.push_back({row, 1, "商品 " + std::to_string(i + 1)});
        cells.push_back(
            {row, 2,
             site.url(routes[static_cast<size_t>(i) % routes.size()] + "?n=" + std::to_string(i))});
    }
    pass_test::write_workbook(path, {{"Sheet1", cells}});
}

}  // namespace bench
