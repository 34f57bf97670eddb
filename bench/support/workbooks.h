// The workbooks the benchmarks of the pass share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pass_support.h"

namespace bench {

// The large-data workbook: `rows` x LARGE_COLUMNS cells, a link into the workbook every other row
// in column A, LARGE_PICTURES picture links (`picture_url` with a query telling them apart) spread
// over column J, the rest text (shared strings) and numbers.
inline constexpr int LARGE_COLUMNS = 10;
inline constexpr int LARGE_PICTURES = 20;
void write_large_workbook(const std::string& path, std::uint32_t rows,
                          const std::string& picture_url);

// The near site's pictures, answered at once: 7 in 10 small 640 x 480 JPEGs, 2 in 10 1000 x 500
// PNGs, 1 in 10 a 4000 x 3000 noisy photo JPEG. Gives the routes in the order the links use them.
std::vector<std::string> add_near_pictures(pass_test::PictureSite& site);

// One sheet: a name in column A and a picture link in column B on each of `links` rows, the links
// taking `routes` in turn.
void write_link_workbook(const std::filesystem::path& path, const pass_test::PictureSite& site,
                         const std::vector<std::string>& routes, int links);

}  // namespace bench
