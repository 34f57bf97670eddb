#pragma once
// The link test (shape test and HEAD probe) and the download of one picture.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace fetch {

struct Timeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds read;  // longest wait for the next byte, not a bound on the transfer
};

// A transfer slower than `bytes_per_second` for `time` is given up, so a server that sends a
// byte or a header line just often enough to beat the read time-out cannot hold a run.
struct LowSpeed {
    long bytes_per_second;
    std::chrono::seconds time;
};

// What tests may change; the program always uses the defaults.
struct FetchConfig {
    Timeouts head{std::chrono::seconds(3), std::chrono::seconds(5)};
    Timeouts get{std::chrono::seconds(5), std::chrono::seconds(30)};
    LowSpeed low_speed{1024, std::chrono::seconds(60)};
    // The most a picture body may hold once its content coding is undone. A picture within the
    // decoder's pixel limit is far smaller even uncompressed; past it the download fails and the
    // part written is removed (a gzip bomb served as image/jpeg).
    std::uint64_t max_picture_bytes = std::uint64_t{1} << 30;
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

// The probe's answer: whether the link is a picture and, when not, why (the HEAD request's
// failure, or the type the server named), for the user to see.
struct Probe {
    bool picture = false;
    std::string reason;

    // Implicit from bool: a step that answers only yes or no is a probe without a reason.
    Probe(bool is_picture = false, std::string why = {})  // NOLINT(google-explicit-constructor)
        : picture(is_picture), reason(std::move(why)) {}
    explicit operator bool() const { return picture; }
};

// One HEAD request; a picture when the final response's Content-Type names an image type. Never
// throws.
Probe probe_image(const std::string& url, const FetchConfig& config = default_config());
inline bool check_if_image(const std::string& url, const FetchConfig& config = default_config()) {
    return probe_image(url, config).picture;
}

// Tests the link again, fetches it with one GET and writes the body to image_path (which may
// gain an extension). Never throws. Its general failure line is one log record: the message,
// then a line break and the failure's trace.
DownloadResult download_image(const std::string& url, const std::string& image_path,
                              const FetchConfig& config = default_config());

}  // namespace fetch
