#include "processing/workbook_pass.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "imaging/imaging.h"
#include "processing/naming.h"
#include "processing/placement.h"
#include "xlsx/workbook.h"

namespace fs = std::filesystem;

namespace processing {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

bool is_web_link(std::string_view text) {
    return core::starts_with(text, kHttp) || core::starts_with(text, kHttps);
}

// The sheet the result opens on: templates often keep hidden lookup sheets first.
std::size_t first_visible_sheet(xlsx::Workbook& workbook) {
    for (std::size_t i = 0; i < workbook.sheet_count(); ++i) {
        if (!workbook.sheet(i).is_hidden()) return i;
    }
    return 0;
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(core::to_path(path), ec);
}

// Creates the folder when nothing is there; true when it did.
bool create_folder(const std::string& path) {
    if (exists(path)) {
        return false;
    }
    fs::create_directories(core::to_path(path));
    return true;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

// Adds the time spent in its scope to one stage; reads no clock without timings.
class StageClock {
  public:
    StageClock(StageTimings* timings, Stage stage) : timings_(timings), stage_(stage) {
        if (timings_) {
            start_ = std::chrono::steady_clock::now();
        }
    }
    ~StageClock() {
        if (!timings_) {
            return;
        }
        const auto index = static_cast<std::size_t>(stage_);
        timings_->spent[index] += std::chrono::steady_clock::now() - start_;
        ++timings_->calls[index];
    }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

  private:
    StageTimings* timings_;
    Stage stage_;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace

// The state of one pass: counters, the current sheet, the folders.
class WorkbookPass::Run {
  public:
    Run(WorkbookPass& owner, int img_height) : owner_(owner), img_height_(img_height) {}

    PassResult process(const std::string& input_file, const std::string& output_file);

  private:
    void progress(const std::string& line) { owner_.observer_.progress(line); }
    StageClock clock(Stage stage) { return StageClock(owner_.timings_, stage); }

    void process_sheet(xlsx::Worksheet& ws);
    void visit(xlsx::Worksheet& ws, const xlsx::Cell& cell);
    void link_cell(xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url);
    void downloaded(xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url,
                    const std::string& planned_name, const std::string& image_path);
    void download_failed(xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url,
                         const std::string& error_msg);
    std::string planned_file_name(const xlsx::Cell& cell, const std::string& url);
    void close(xlsx::Workbook& workbook);
    std::string cell_position(const xlsx::Cell& cell) const {
        return "[" + std::to_string(cell.row) + ", " + std::to_string(cell.column) + "]";
    }

    WorkbookPass& owner_;
    const int img_height_;
    std::string base_, ext_, downloaded_images_dir_, compressed_dir_;
    std::size_t sheet_count_ = 0;

    int total_cells_ = 0;
    int processed_images_ = 0;
    int error_images_ = 0;
    std::vector<std::string> error_messages_;

    std::string sheet_name_;
    std::uint32_t total_rows_ = 0;
    ColumnWidths column_widths_;
    // Stems planned so far in this run (lower-cased, as Windows compares names). Two sheets
    // whose titles give the same file-name part would otherwise reuse each other's files.
    std::set<std::string> planned_stems_;
};

PassResult WorkbookPass::Run::process(const std::string& input_file,
                                      const std::string& output_file) {
    progress("开始处理Excel文件: " + input_file);
    progress("输出目录: " + output_file);

    const std::string file_name = core::file_name_of(input_file);
    base_ = core::strip_extension(file_name);
    ext_ = core::extension_of(file_name);
    const std::string output_dir =
        core::join_path(output_file, base_ + "_" + core::stamp_for_file_name());
    owner_.output_dir_ = output_dir;
    core::log_info("处理xlsx格式");

    if (create_folder(output_dir)) {
        progress("创建输出目录: " + output_dir);
    }
    downloaded_images_dir_ = core::join_path(output_dir, "原图");
    compressed_dir_ = core::join_path(output_dir, "压缩后图片");
    create_folder(downloaded_images_dir_);
    create_folder(compressed_dir_);

    xlsx::Workbook workbook = [&] {
        auto timing = clock(Stage::Load);
        return xlsx::Workbook::load(core::to_path(input_file));
    }();
    const std::vector<std::string> titles = workbook.sheet_titles();
    sheet_count_ = titles.size();
    const std::string contents =
        "Excel文件包含 " + std::to_string(sheet_count_) + " 个工作表: " + join(titles, ", ");
    core::log_info(contents);
    progress(contents);

    if (sheet_count_ == 0) {
        progress("无法读取到工作表");
        return PassResult{0, 0, {"无法读取到工作表"}};
    }

    for (std::size_t i = 0; i < sheet_count_; ++i) {
        process_sheet(workbook.sheet(i));
    }
    close(workbook);
    return PassResult{processed_images_, total_cells_, error_messages_};
}

void WorkbookPass::Run::process_sheet(xlsx::Worksheet& ws) {
    sheet_name_ = ws.title();
    progress("\n开始处理工作表: " + sheet_name_);
    column_widths_.clear();
    total_rows_ = ws.max_row();
    for (const auto& range : ws.large_link_ranges()) {
        const std::string line = "工作表 [" + sheet_name_ + "] 的超链接 " + range.ref + " 覆盖 " +
                                 std::to_string(range.positions) + " 个单元格，只处理其中前 " +
                                 std::to_string(xlsx::MAX_LINKED_POSITIONS) +
                                 " 个只有超链接的单元格";
        core::log_warning(line);
        progress(line);
    }
    // The walk hands over only positions that hold something: an empty position yields no link.
    ws.walk([&](const xlsx::Cell& cell) { visit(ws, cell); });
    core::log_info("完成处理工作表: " + sheet_name_);
}

void WorkbookPass::Run::visit(xlsx::Worksheet& ws, const xlsx::Cell& cell) {
    std::string url;
    if (cell.is_text() && is_web_link(cell.value)) {
        url = cell.value;
    } else if (cell.hyperlink && is_web_link(cell.hyperlink->target)) {
        url = cell.hyperlink->target;
        core::log_info("超链接值为" + url);
    } else {
        return;
    }
    if (core::count_occurrences(url, kHttp) + core::count_occurrences(url, kHttps) >= 2) {
        core::log_info("这个单元格含有多个图片链接，跳过处理");
        progress("检测到单元格含有多个图片链接，跳过处理");
        return;
    }
    link_cell(ws, cell, url);
}

void WorkbookPass::Run::link_cell(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                  const std::string& url) {
    ++total_cells_;
    try {
        const std::string row_text = std::to_string(cell.row) + "/" + std::to_string(total_rows_);
        core::log_info("\n---------------共计[" + std::to_string(sheet_count_) +
                       "] 个工作表，当前工作表 [" + sheet_name_ + "]，当前处理表格行数[" +
                       row_text + "]--------------");
        progress("判断URL是否为图片" + url);
        bool picture;
        {
            auto timing = clock(Stage::LinkTest);
            picture = owner_.steps_.is_image_url(url) || owner_.steps_.check_if_image(url);
        }
        if (!picture) {
            progress("非图片URL，跳过处理");
            core::log_info("工作表 [" + sheet_name_ + "] 单元格 " + cell_position(cell) +
                           " 包含非图片URL，跳过处理: " + url);
            return;
        }
        core::log_info("确认工作表 [" + sheet_name_ + "] 单元格 " + cell_position(cell) +
                       " 包含图片URL: " + url);
        progress("确认为图片URL准备下载");

        const std::string planned_name = planned_file_name(cell, url);
        const std::string planned_path = core::join_path(downloaded_images_dir_, planned_name);
        progress("准备下载图片: " + url + " 保存到: " + planned_path);
        fetch::DownloadResult download;
        {
            auto timing = clock(Stage::Download);
            download = owner_.steps_.download_image(url, planned_path);
        }
        if (download.ok) {
            downloaded(ws, cell, url, planned_name, download.path);
        } else {
            download_failed(ws, cell, url, download.message);
        }
    } catch (...) {
        const std::string e = error_text(std::current_exception());
        ws.set_cell_text(cell.row, cell.column,
                         xlsx::fit_cell_text("处理图片时出错 " + e + " " + url));
        const std::string message = "处理图片时出错 " + url + ": " + e;
        core::log_error(message);
        error_messages_.push_back(message);
    }
}

std::string WorkbookPass::Run::planned_file_name(const xlsx::Cell& cell, const std::string& url) {
    const std::string ext = link_extension(url);
    sheet_name_ = underscored_title(sheet_name_);
    std::string stem = planned_stem(cell.row, cell.column, sheet_name_);
    if (exists(core::join_path(downloaded_images_dir_, stem + ext)) ||
        planned_stems_.count(core::ascii_lower(stem))) {
        std::int64_t ms = core::now_ms();
        const std::string plain = stem;
        stem = plain + "_" + std::to_string(ms);
        // Only a stem of this run can be taken still (two colliding sheets in one millisecond).
        while (planned_stems_.count(core::ascii_lower(stem))) {
            stem = plain + "_" + std::to_string(++ms);
        }
    }
    planned_stems_.insert(core::ascii_lower(stem));
    return stem + ext;
}

void WorkbookPass::Run::downloaded(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                   const std::string& url, const std::string& planned_name,
                                   const std::string& image_path) {
    progress("下载图片成功");
    if (!exists(image_path)) {
        core::log_warning("无法找到下载的图片: " + image_path);
        return;
    }
    try {
        std::string compressed_path = core::join_path(compressed_dir_, planned_name);
        imaging::CompressResult compressed;
        {
            auto timing = clock(Stage::Compress);
            compressed = owner_.steps_.compress_image(image_path, compressed_path);
        }
        if (compressed.success) {
            compressed_path = compressed.written_path;
            core::log_info("成功压缩图片: " + compressed_path);
        } else {
            compressed_path = compressed.input_path;
            core::log_warning("图片压缩失败，将使用原图: " + compressed_path);
        }
        progress("成功压缩图片");

        PlacedPicture placed;
        {
            auto timing = clock(Stage::Placement);
            placed =
                owner_.steps_.place_picture(ws, cell, compressed_path, img_height_, column_widths_);
        }
        ++processed_images_;
        const int total = processed_images_ + error_images_;
        const std::string row_text = std::to_string(cell.row) + "/" + std::to_string(total_rows_);
        core::log_info("成功处理图片(" + std::to_string(processed_images_) + "/" +
                       std::to_string(total_cells_) + "): " + url +
                       ", 显示尺寸: " + std::to_string(placed.new_width) + "x" +
                       std::to_string(img_height_) + ", 原始尺寸: " + std::to_string(placed.width) +
                       "x" + std::to_string(placed.height));
        core::log_info("当前处理行数" + row_text + "，当前sheet名称" + sheet_name_ + "，成功数量" +
                       std::to_string(processed_images_) + "，失败数量" +
                       std::to_string(error_images_) + "，共计" + std::to_string(total));
        owner_.observer_.status(
            StatusReport{row_text, sheet_name_, processed_images_, error_images_, total});
    } catch (...) {
        ++error_images_;
        const std::string message = "图片处理出错: " + error_text(std::current_exception());
        core::log_error(message);
        error_messages_.push_back(message);
    }
}

void WorkbookPass::Run::download_failed(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                        const std::string& url, const std::string& error_msg) {
    const std::string line = "下载图片失败: " + url + ", 原因: " + error_msg;
    core::log_error(line);
    progress(line);
    // The text quotes the link and the error: a crafted link could make it longer than a cell
    // holds, and refusing it would end the whole run, so the cell gets its beginning.
    ws.set_cell_text(cell.row, cell.column,
                     xlsx::fit_cell_text("[下载图片失败], 原因: " + error_msg +
                                         "，请添加客服微信获取本地处理工具，可无限制处理" + url));
    if (!core::contains(error_msg, "禁止下载")) {
        error_messages_.push_back("工作表 [" + sheet_name_ + "] 单元格 " + cell_position(cell) +
                                  " 下载图片失败: " + error_msg);
    }
}

void WorkbookPass::Run::close(xlsx::Workbook& workbook) {
    core::log_info("开始保存文件");
    workbook.set_active_sheet(first_visible_sheet(workbook));
    progress("\n开始保存Excel文件...");
    for (std::size_t i = 0; i < sheet_count_; ++i) {
        workbook.sheet(i).set_view("A1", "A1", "A1");
    }

    // A result never replaces a file: a name taken already (a re-run within the same second)
    // gets the next free number.
    const std::string stem = base_ + "_处理完成_" + core::stamp_for_file_name();
    std::string file_name = stem + ext_;
    for (int n = 1; exists(core::join_path(*owner_.output_dir_, file_name)); ++n)
        file_name = stem + "_" + std::to_string(n) + ext_;
    {
        auto timing = clock(Stage::Save);
        // Written to a temporary file beside it and renamed into place: no partial result.
        workbook.save(core::to_path(core::join_path(*owner_.output_dir_, file_name)));
    }
    progress("Excel文件已保存为: " + file_name);

    const int total = processed_images_ + error_images_;
    progress("\n处理完成:\n- 成功处理图片: " + std::to_string(processed_images_) +
             " 张\n- 处理失败: " + std::to_string(error_images_) + " 张\n- 总计处理: " +
             std::to_string(total) + " 张\n- 输出目录: " + *owner_.output_dir_);
    if (!error_messages_.empty()) {
        core::log_warning("处理过程中遇到以下问题：\n" + join(error_messages_, "\n"));
    }
}

PassSteps default_steps(const fetch::FetchConfig& config) {
    return PassSteps{
        [](const std::string& url) { return fetch::is_image_url(url); },
        [config](const std::string& url) { return fetch::check_if_image(url, config); },
        [config](const std::string& url, const std::string& image_path) {
            return fetch::download_image(url, image_path, config);
        },
        [](const std::string& image_path, const std::string& output_path) {
            return imaging::compress_image(image_path, output_path);
        },
        [](xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& compressed_path,
           int img_height, ColumnWidths& column_widths) {
            return place_picture(ws, cell, compressed_path, img_height, column_widths);
        },
    };
}

WorkbookPass::WorkbookPass(PassObserver& observer, const fetch::FetchConfig& config)
    : observer_(observer), steps_(default_steps(config)) {}

PassResult WorkbookPass::process_xlsx(const std::string& input_file, const std::string& output_file,
                                      int img_height) {
    Run run(*this, img_height);
    return run.process(input_file, output_file);
}

int img_height_from_params(const std::map<std::string, std::string>& params) {
    const auto entry = params.find("img_height");
    if (entry == params.end()) {
        return 100;
    }
    const std::string& text = entry->second;
    // Decimal digits with optional blanks around them, as the window's texts are.
    const size_t begin = text.find_first_not_of(" \t");
    const size_t end = text.find_last_not_of(" \t");
    const std::string digits =
        begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    int value = 0;
    bool ok = !digits.empty() && digits.size() <= 6;
    for (const char c : digits) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) {
            value = value * 10 + (c - '0');
        }
    }
    if (!ok || value <= 0) {
        throw std::invalid_argument("无效的图片高度: '" + text + "'");
    }
    return value;
}

RunOutcome run_pass(const std::map<std::string, std::string>& params,
                    const std::function<std::string(int img_height)>& pass) {
    RunOutcome outcome;
    try {
        outcome.output_dir = pass(img_height_from_params(params));
        outcome.success = true;
        outcome.message = "任务完成";
    } catch (...) {
        outcome.error = error_text(std::current_exception());
        outcome.message = "处理失败: " + outcome.error;
        outcome.output_dir.clear();
    }
    return outcome;
}

}  // namespace processing
