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

// The near site's pictures, answered at once: 8 in 10 small 640 x 480 JPEGs, 1 in 10 a 1000 x 500
// PNG, 1 in 10 a 4000 x 3000 noisy photo JPEG (every tenth row, so two are never near).
struct NearPicture {
    std::string route;
    std::string content_type;
    std::string bytes;
};
std::vector<NearPicture> near_pictures();
// The routes of ten links in turn, as they use the near pictures.
std::vector<std::string> near_routes();
// Serves the near pictures; gives near_routes().
std::vector<std::string> add_near_pictures(pass_test::PictureSite& site);

// One sheet: a name in column A and a picture link in column B on each of `links` rows, the links
// taking `routes` in turn.
void write_link_workbook(const std::filesystem::path& path, const pass_test::PictureSite& site,
                         const std::vector<std::string>& routes, int links);

// A pass observer that keeps nothing: what a benchmark's pass reports is not measured.
class QuietObserver final : public processing::PassObserver {
  public:
    void progress(const std::string&) override {}
    void status(const processing::StatusReport&) override {}
};

}  // namespace bench
