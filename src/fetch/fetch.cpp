#include "fetch/fetch.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define VELTRANO_HAVE_CXXABI 1
#endif

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "core/file_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/picture_format.h"
#include "core/text.h"
#include "core/url.h"
#include "net/http_client.h"

namespace fetch {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> image_extensions = {".jpg", ".jpeg", ".png", ".gif",
                                                              ".bmp", ".webp", ".svg", ".tiff"};
constexpr std::array<std::string_view, 3> image_query_formats = {"format=jpg", "format=jpeg",
                                                                 "format=png"};
constexpr std::array<std::string_view, 1> image_cdn_domains = {"alicdn.com"};
constexpr std::array<std::string_view, 13> image_domains = {
    "img.",   "image.",  "pic.",    "photo.",    "cdn.",    "static.", "assets.",
    "media.", "upload.", "imgcdn.", "imagecdn.", "images.", "photos."};

// The Content-Type rule: the first name that occurs in the lower-cased value decides; a value
// that names none of them counts as JPEG.
struct MediaTypeName {
    std::string_view name;
    core::PictureFormat format;
};
constexpr std::array<MediaTypeName, 7> media_type_names = {{
    {"jpeg", core::PictureFormat::Jpeg},
    {"jpg", core::PictureFormat::Jpeg},
    {"png", core::PictureFormat::Png},
    {"gif", core::PictureFormat::Gif},
    {"webp", core::PictureFormat::Webp},
    {"tiff", core::PictureFormat::Tiff},
    {"bmp", core::PictureFormat::Bmp},
}};

constexpr std::array<std::string_view, 7> kept_suffixes = {".jpg",  ".jpeg", ".png", ".gif",
                                                           ".webp", ".bmp",  ".tiff"};

constexpr size_t chunk_size = 8192;
constexpr size_t debug_bytes = 1000;

const char* const user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
const char* const accept = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";

net::Request make_request(net::Method method, const std::string& url, const Timeouts& timeouts,
                          const FetchConfig& config) {
    net::Request req;
    req.method = method;
    req.url = url;
    req.headers = {{"User-Agent", user_agent}, {"Accept", accept}, {"Sec-Fetch-Dest", "image"}};
    if (method == net::Method::Get) {
        req.headers.emplace_back("Sec-Fetch-Mode", "no-cors");
        req.headers.emplace_back("Sec-Fetch-Site", "cross-site");
    }
    req.connect_timeout = timeouts.connect;
    req.read_timeout = timeouts.read;
    req.low_speed_bytes = config.low_speed.bytes_per_second;
    req.low_speed_time = config.low_speed.time;
    req.extra_ca_file = config.extra_ca_file;
    return req;
}

template <size_t N>
bool ends_with_any(std::string_view text, const std::array<std::string_view, N>& suffixes) {
    for (std::string_view s : suffixes) {
        if (core::ends_with(text, s)) {
            return true;
        }
    }
    return false;
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    for (std::string_view s : needles) {
        if (core::contains(text, s)) {
            return true;
        }
    }
    return false;
}

std::string extension_for_content_type(std::string_view content_type) {
    const std::string lower = core::ascii_lower(content_type);
    for (const MediaTypeName& entry : media_type_names) {
        if (core::contains(lower, entry.name)) {
            return std::string(core::format_extension(entry.format));
        }
    }
    return std::string(core::format_extension(core::PictureFormat::Jpeg));
}

std::string demangled(const std::type_info& type) {
#if !defined(VELTRANO_HAVE_CXXABI)
    return type.name();
#else
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type.name();
#endif
}

// The failure's trace: the step that failed, the failure's type and text, and what it wraps.
std::string trace_of(const std::exception& e, std::string_view step) {
    std::string out = "Traceback (download_image, step: " + std::string(step) + "):\n  " +
                      demangled(typeid(e)) + ": " + e.what();
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        nested != nullptr && nested->nested_ptr()) {
        try {
            std::rethrow_exception(nested->nested_ptr());
        } catch (const std::exception& inner) {
            out += "\n  caused by " + demangled(typeid(inner)) + ": " + inner.what();
        } catch (...) {
            out += "\n  caused by an unknown failure";
        }
    }
    return out;
}

std::string describe_bytes(std::uint64_t n) {
    for (auto [shift, unit] : {std::pair{30, "GiB"}, std::pair{20, "MiB"}, std::pair{10, "KiB"}}) {
        if (n >= (std::uint64_t{1} << shift) && n % (std::uint64_t{1} << shift) == 0) {
            return std::to_string(n >> shift) + " " + unit;
        }
    }
    return std::to_string(n) + " bytes";
}

// A body held for the signature check: in memory up to a limit, beyond it in a temporary file
// beside the picture, so a huge body without an image type cannot exhaust memory.
class HeldBody {
  public:
    HeldBody(std::string spill_path, size_t memory_limit)
        : spill_path_(std::move(spill_path)), memory_limit_(memory_limit) {}
    ~HeldBody() {
        spill_.reset();
        std::error_code ec;
        if (spilled_) {
            fs::remove(core::to_path(spill_path_), ec);
        }
    }
    HeldBody(const HeldBody&) = delete;
    HeldBody& operator=(const HeldBody&) = delete;

    void append(std::string_view chunk) {
        if (head_.size() < debug_bytes) {
            head_.append(chunk.substr(0, std::min(chunk.size(), debug_bytes - head_.size())));
        }
        if (!spill_ && memory_.size() + chunk.size() > memory_limit_) {
            spill_.emplace(spill_path_);
            spilled_ = true;
            spill_->write(memory_);
            std::string().swap(memory_);
        }
        if (spill_) {
            spill_->write(chunk);
        } else {
            memory_.append(chunk);
        }
    }

    // The first bytes of the body (at most 1000): enough for the signature and the debug file.
    std::string_view head() const { return head_; }

    // Puts the whole body into the file at `path`, whose folder exists.
    void move_to(const std::string& path) {
        if (spill_) {
            spill_->close();
            spill_.reset();
            fs::rename(core::to_path(spill_path_), core::to_path(path));
            spilled_ = false;
            return;
        }
        core::write_file(path, memory_);
    }

  private:
    std::string spill_path_;
    size_t memory_limit_;
    std::string head_;
    std::string memory_;
    std::optional<core::OutputFile> spill_;
    bool spilled_ = false;
};

void save_debug_file(const std::string& image_path, std::string_view body) {
    const std::string debug_file = image_path + ".debug.txt";
    try {
        core::write_file(debug_file, body.substr(0, std::min(body.size(), debug_bytes)));
        core::log_debug("已保存响应内容到: " + debug_file + " 用于调试");
    } catch (const std::exception& e) {
        core::log_error(std::string("保存调试信息失败: ") + e.what());
    }
}

// One download from the GET request to the written file: where the body goes, how much of it
// came, and the path, which gains an extension once the body's type is known.
class Download {
  public:
    Download(const std::string& url, const std::string& image_path, const FetchConfig& config)
        : url_(url), image_path_(image_path), config_(config), path_(image_path) {}

    // The step under way, for the failure's trace.
    void at(std::string_view step) { step_ = step; }
    std::string_view step() const { return step_; }
    // The path at this moment: the extended one once the extension was appended.
    const std::string& path() const { return path_; }

    // The final response's head: a status other than 200 is refused and its body left unread;
    // otherwise the body goes to the file, or is held for the signature check when the response
    // names no image type.
    net::BodyPlan head(const net::ResponseHead& head) {
        net::raise_for_status(head);
        if (head.status != 200) {
            const std::string message = "下载图片失败，HTTP状态码: " + std::to_string(head.status);
            core::log_error(message);
            refused_ = DownloadResult{false, message, image_path_};
            return net::BodyPlan::discard();
        }
        const std::string content_type = head.headers.get("Content-Type");
        core::log_info("下载成功，Content-Type: " + core::cut_text(content_type));
        const auto sink = [this](std::string_view piece) { chunk(piece); };
        if (!core::starts_with(content_type, "image/")) {
            at("reading the body");
            held_.emplace(image_path_ + ".part", config_.body_memory_limit);
            return net::BodyPlan::stream(sink, chunk_size);
        }
        settle_path(extension_for_content_type(content_type));
        file_.emplace(path_);
        at("streaming the body");
        return net::BodyPlan::stream(sink, chunk_size);
    }

    // One piece of the decoded body. Past the limit the part written goes before the failure.
    void chunk(std::string_view piece) {
        received_ += piece.size();
        if (received_ > config_.max_picture_bytes) {
            if (file_) {
                file_.reset();
                std::error_code ec;
                fs::remove(core::to_path(path_), ec);
            }
            throw std::runtime_error(
                "the body is larger than " + describe_bytes(config_.max_picture_bytes) +
                " once decoded, more than any picture (url: " + core::cut_text(url_) + ")");
        }
        if (held_) {
            held_->append(piece);
        } else {
            file_->write(piece);
        }
    }

    // Once the transfer is over: the refusal, the signature check of a held body, or the file
    // closed.
    DownloadResult finish() {
        if (refused_) {
            return *refused_;
        }
        if (held_) {
            const std::optional<core::PictureFormat> format =
                core::download_signature(held_->head());
            if (!format) {
                core::log_warning("下载的内容不是图片");
                save_debug_file(image_path_, held_->head());
                return {false, "下载的内容不是图片", image_path_};
            }
            settle_path(std::string(core::format_extension(*format)));
            held_->move_to(path_);
        } else {
            at("writing the file");
            file_->close();
        }
        core::log_info("内容已写入文件: " + path_);
        return {true, "", path_};
    }

  private:
    // Gives the path its extension and makes sure its folder exists.
    void settle_path(const std::string& extension) {
        if (!ends_with_any(core::ascii_lower(path_), kept_suffixes)) {
            path_ += extension;
            core::log_info("添加扩展名后的路径: " + path_);
        }
        at("creating the folder");
        fs::create_directories(fs::absolute(core::to_path(path_)).parent_path());
        at("writing the file");
    }

    const std::string& url_;
    const std::string& image_path_;
    const FetchConfig& config_;
    std::string path_;
    std::string_view step_ = "link test";
    std::optional<core::OutputFile> file_;
    std::optional<HeldBody> held_;
    std::optional<DownloadResult> refused_;
    std::uint64_t received_ = 0;
};

// One HEAD request: whether the final response's Content-Type names an image type. A failure of
// the request (no connection, a time-out, a rejected certificate, too many redirects, a malformed
// link) is logged and answers no, with its text.
Probe head_names_image(const std::string& url, const FetchConfig& config) {
    try {
        const net::Response response =
            net::send(make_request(net::Method::Head, url, config.head, config));
        const std::string type = response.headers.get("Content-Type");
        if (core::contains(core::ascii_lower(type), "image/")) {
            return true;
        }
        if (response.status >= 400) {
            return {false, "HEAD请求失败，HTTP状态码: " + std::to_string(response.status) + " " +
                               response.reason};
        }
        return {false, type.empty() ? "不是图片（服务器没有说明类型）"
                                    : "不是图片（Content-Type: " + type + "）"};
    } catch (const std::exception& e) {
        core::log_error(std::string("HEAD请求失败: ") + e.what());
        return {false, std::string("HEAD请求失败: ") + e.what()};
    }
}

}  // namespace

const FetchConfig& default_config() {
    static const FetchConfig config;
    return config;
}

bool is_image_url(const std::string& url) {
    core::log_info("通过URL判断是否为图片链接");
    const core::UrlParts parts = core::split_url(url);
    if (ends_with_any(core::ascii_lower(parts.path), image_extensions)) {
        return true;
    }
    if (contains_any(core::ascii_lower(parts.query), image_query_formats)) {
        return true;
    }
    if (contains_any(core::ascii_lower(url), image_cdn_domains)) {
        return true;
    }
    return contains_any(core::ascii_lower(parts.netloc), image_domains);
}

Probe probe_image(const std::string& url, const FetchConfig& config) {
    // The request has a handler of its own (head_names_image); this one takes what fails around
    // it, the logging of its failure included, so that the probe still answers.
    try {
        core::log_info("发送请求检查是否为图片类型");
        return head_names_image(url, config);
    } catch (const std::exception& e) {
        core::log_error(std::string("检查图片类型时出错: ") + e.what());
    } catch (...) {
        core::log_error("检查图片类型时出错: unknown failure");
    }
    return false;
}

DownloadResult download_image(const std::string& url, const std::string& image_path,
                              const FetchConfig& config) {
    Download download(url, image_path, config);
    try {
        if (!is_image_url(url) && !check_if_image(url, config)) {
            core::log_info("URL不是图片，跳过下载: " + core::cut_text(url));
            return {false, "URL不是图片，跳过下载", image_path};
        }
        core::log_info("确认为图片URL，继续下载");

        download.at("creating the folder");
        const fs::path folder = core::to_path(image_path).parent_path();
        if (!folder.empty() && !fs::exists(folder)) {
            fs::create_directories(folder);
            core::log_info("创建目录: " + core::to_utf8(folder));
        }
        core::log_info("开始下载图片: " + core::cut_text(url));
        core::log_info("保存路径: " + image_path);

        download.at("GET request");
        net::send(make_request(net::Method::Get, url, config.get, config),
                  [&](const net::ResponseHead& head) { return download.head(head); });
        return download.finish();
    } catch (const std::exception& e) {
        const std::string message = std::string("下载图片时出错: ") + e.what();
        core::log_error(message + "\n" + trace_of(e, download.step()));
        return {false, message, download.path()};
    } catch (...) {
        const std::string message = "下载图片时出错: unknown failure";
        core::log_error(message);
        return {false, message, download.path()};
    }
}

}  // namespace fetch
