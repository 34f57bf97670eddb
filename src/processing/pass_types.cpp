/*
 * Supplies the production side of the pass's settings: it wires each replaceable step to the real
 * fetch, imaging or placement function, and sizes the compression pool from the machine's cores.
 */
#include "processing/pass_types.h"

#include <algorithm>

#include "core/platform.h"

namespace processing {

PassStopped::PassStopped() : std::runtime_error("处理已停止") {}

// Never below 1: a core count of 0 gives 1, and 8 gives 8.
int PassLimits::compress_threads() { return std::max(1, core::core_count()); }

PassSteps default_steps(const fetch::FetchConfig& config) {
    // Filled by position, so the order must match the fields of PassSteps. The network steps each
    // hold their own copy of config, so they outlive the caller's.
    return PassSteps{
        [](const std::string& url) { return fetch::is_image_url(url); },
        [config](const std::string& url) { return fetch::probe_image(url, config); },
        [config](const std::string& url, const std::string& image_path) {
            return fetch::download_image(url, image_path, config);
        },
        [](const std::string& image_path, const std::string& output_path,
           const imaging::SizeTarget& target) {
            return imaging::compress_image(image_path, output_path, target);
        },
        [](xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& compressed_path,
           int img_height, ColumnWidths& column_widths, const xlsx::PicturePlacement& placement,
           const std::optional<imaging::Size>& shown_size) {
            // column_widths passes by reference, so widths recorded here reach the next placement.
            return place_picture(ws, cell, compressed_path, img_height, column_widths, placement,
                                 shown_size);
        },
    };
}

}  // namespace processing
