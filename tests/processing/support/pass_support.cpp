#include "pass_support.h"

#include <xlsxwriter.h>
#include <zip.h>
#include <vips/vips8>

#include "xlsx/workbook.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pass_test {
namespace {

void start_vips() {
    static const bool started = [] {
        if (VIPS_INIT("pass_test")) {
            throw std::runtime_error("vips_init failed");
        }
        vips_cache_set_max(0);
        return true;
    }();
    (void)started;
}

vips::VImage sample(int width, int height, int bands) {
    start_vips();
    // A gradient, so encoders have something to do and every picture differs.
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage r = xy[0] * (255.0 / std::max(1, width));
    vips::VImage g = xy[1] * (255.0 / std::max(1, height));
    vips::VImage b = (r + g) / 2;
    vips::VImage img = r.bandjoin(g).bandjoin(b);
    if (bands == 4) {
        img = img.bandjoin(xy[0] * 0 + 128);  // half transparent
    }
    return img.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string encode(const vips::VImage& img, const char* suffix) {
    void* buffer = nullptr;
    size_t size = 0;
    img.write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void check(lxw_error error, const char* what) {
    if (error != LXW_NO_ERROR) {
        throw std::runtime_error(std::string(what) + ": " + lxw_strerror(error));
    }
}

}  // namespace

void patch_package_entry(const fs::path& path, const std::string& name,
                         const std::function<std::string(std::string)>& change) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), 0, &error);
    if (!archive) {
        throw std::runtime_error("zip_open failed");
    }
    zip_stat_t st;
    if (zip_stat(archive, name.c_str(), 0, &st) != 0) {
        throw std::runtime_error("no entry " + name);
    }
    std::string text(st.size, '\0');
    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    if (!file || zip_fread(file, text.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
        throw std::runtime_error("cannot read " + name);
    }
    zip_fclose(file);
    const std::string changed = change(text);  // zip_close reads it
    zip_source_t* source = zip_source_buffer(archive, changed.data(), changed.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
        throw std::runtime_error("cannot replace " + name);
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error("zip_close failed");
    }
}

TempDir::TempDir(const std::string& prefix) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string jpeg_bytes(int width, int height) { return encode(sample(width, height, 3), ".jpg"); }
std::string png_bytes(int width, int height, bool alpha) {
    return encode(sample(width, height, alpha ? 4 : 3), ".png");
}
std::string gif_bytes(int width, int height) { return encode(sample(width, height, 3), ".gif"); }
std::string webp_bytes(int width, int height) { return encode(sample(width, height, 3), ".webp"); }
std::string tiff_bytes(int width, int height) { return encode(sample(width, height, 3), ".tif"); }

std::string avif_bytes(int width, int height) {
    try {
        return encode(sample(width, height, 3), ".avif");
    } catch (const std::exception&) {
        return {};
    }
}

std::string bmp_bytes(int width, int height) {
    const std::uint32_t stride = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
    const std::uint32_t pixels = stride * static_cast<std::uint32_t>(height);
    std::string out = "BM";
    put_le(out, 54 + pixels, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, static_cast<std::uint32_t>(width), 4);
    put_le(out, static_cast<std::uint32_t>(height), 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);
    put_le(out, pixels, 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    for (int y = 0; y < height; ++y) {
        std::string row(stride, '\0');
        for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
            row[x * 3] = static_cast<char>(x * 7);
            row[x * 3 + 1] = static_cast<char>(y * 5);
            row[x * 3 + 2] = static_cast<char>(200);
        }
        out += row;
    }
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_workbook(const fs::path& path, const std::vector<FixtureSheet>& sheets) {
    lxw_workbook* wb = workbook_new(path.c_str());
    if (!wb) {
        throw std::runtime_error("workbook_new failed");
    }
    for (const FixtureSheet& sheet : sheets) {
        lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.title.c_str());
        if (!ws) {
            throw std::runtime_error("bad sheet title " + sheet.title);
        }
        for (const auto& [column, width] : sheet.column_widths) {
            check(worksheet_set_column(ws, column - 1, column - 1, width, nullptr), "set_column");
        }
        if (sheet.active) {
            worksheet_activate(ws);
        }
        if (sheet.selection) {
            const auto [row, column] = xlsx::parse_reference(*sheet.selection);
            worksheet_set_selection(ws, row - 1, static_cast<lxw_col_t>(column - 1), row - 1,
                                    static_cast<lxw_col_t>(column - 1));
        }
        for (const auto& [row, height] : sheet.row_heights) {
            check(worksheet_set_row(ws, row - 1, height, nullptr), "set_row");
        }
        for (const FixtureCell& cell : sheet.cells) {
            const lxw_row_t r = cell.row - 1;
            const lxw_col_t c = static_cast<lxw_col_t>(cell.column - 1);
            if (!cell.formula.empty()) {
                check(worksheet_write_formula(ws, r, c, cell.formula.c_str(), nullptr),
                      "write_formula");
            } else if (!cell.hyperlink.empty()) {
                check(worksheet_write_url_opt(ws, r, c, cell.hyperlink.c_str(), nullptr,
                                              cell.text.empty() ? nullptr : cell.text.c_str(),
                                              nullptr),
                      "write_url");
            } else if (cell.number) {
                check(worksheet_write_number(ws, r, c, *cell.number, nullptr), "write_number");
            } else {
                check(worksheet_write_string(ws, r, c, cell.text.c_str(), nullptr), "write_string");
            }
        }
    }
    check(workbook_close(wb), "workbook_close");
}

void write_workbook_without_sheets(const fs::path& path) {
    write_workbook(path, {{"Sheet1", {{1, 1, "x"}}}});
    patch_package_entry(path, "xl/workbook.xml", [](std::string xml) {
        const size_t begin = xml.find("<sheets>");
        const size_t end = xml.find("</sheets>");
        if (begin == std::string::npos || end == std::string::npos) {
            throw std::runtime_error("no <sheets>");
        }
        return xml.replace(begin, end + 9 - begin, "<sheets/>");
    });
}

std::string python() { return PASS_TEST_PYTHON; }

nlohmann::json read_with_openpyxl(const fs::path& path) {
    const std::string command = "\"" + python() + "\" \"" + std::string(PASS_TEST_DUMP_SCRIPT) +
                                "\" \"" + path.string() + "\"";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string out;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    if (status != 0) {
        throw std::runtime_error("openpyxl could not read " + path.string());
    }
    return nlohmann::json::parse(out);
}

void PictureSite::add(const std::string& path, Resource resource) {
    testhttp::Reply reply;
    reply.status = resource.status;
    if (!resource.content_type.empty()) {
        reply.headers = {{"Content-Type", resource.content_type}};
    }
    reply.body = std::move(resource.body);
    reply.delay_before_head = resource.delay;
    server_.add_route(path, std::move(reply));
}

fetch::FetchConfig quick_fetch_config() {
    fetch::FetchConfig config;
    config.head = {std::chrono::milliseconds(500), std::chrono::milliseconds(1500)};
    config.get = {std::chrono::milliseconds(500), std::chrono::milliseconds(3000)};
    return config;
}

void RecordingObserver::progress(const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    if (on_progress) {
        on_progress(line);
    }
}

void RecordingObserver::status(const processing::StatusReport& report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
}

std::vector<std::string> RecordingObserver::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<processing::StatusReport> RecordingObserver::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

fs::path only_subfolder(const fs::path& parent) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(parent)) {
        if (entry.is_directory()) {
            found.push_back(entry.path());
        }
    }
    if (found.size() != 1) {
        throw std::runtime_error("expected one folder in " + parent.string());
    }
    return found.front();
}

std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace pass_test

namespace processing {

void PrintTo(const StatusReport& report, std::ostream* out) {
    auto field = [out](const char* name, const auto& value) {
        *out << name << "=";
        if (value) {
            *out << *value;
        } else {
            *out << "(absent)";
        }
        *out << " ";
    };
    field("row", report.row);
    field("sheet", report.sheet);
    field("success", report.success);
    field("failed", report.failed);
    field("total", report.total);
}

}  // namespace processing
