#pragma once
// The link test (shape test and HEAD probe) and the download of one picture.
#include <chrono>
#include <cstddef>
#include <string>

namespace fetch {

struct Timeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds read;  // longest wait for the next byte, not a bound on the transfer
};

// What tests may change; the program always uses the defaults.
struct FetchConfig {
    Timeouts head{std::chrono::seconds(3), std::chrono::seconds(5)};
    Timeouts get{std::chrono::seconds(5), std::chrono::seconds(30)};
    std::string extra_ca_file;  // an extra trusted certificate (PEM), for the loopback test server
    // A body without an image Content-Type is held for its signature check in memory up to this
    // size and beyond it in a temporary file "{image_path}.part" (removed or renamed into place).
    size_t body_memory_limit = size_t{64} << 20;
};

const FetchConfig& default_config();

struct DownloadResult {
    bool ok = false;
    std::string message;  // empty on success
    std::string path;     // final path: image_path, or image_path with an extension appended
};

// Judges a link by its shape alone; sends nothing. Throws core::UrlError for a link that the
// URL splitter rejects.
bool is_image_url(const std::string& url);

// One HEAD request; true when the final response's Content-Type names an image type. Never
// throws.
bool check_if_image(const std::string& url, const FetchConfig& config = default_config());

// Tests the link again, fetches it with one GET and writes the body to image_path (which may
// gain an extension). Never throws. Its general failure line is one log record: the message,
// then a line break and the failure's trace.
DownloadResult download_image(const std::string& url, const std::string& image_path,
                              const FetchConfig& config = default_config());

}  // namespace fetch
