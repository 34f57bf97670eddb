#include "processing/workbook_pass.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/cancel.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/path_limits.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "imaging/imaging.h"
#include "processing/look_ahead.h"
#include "processing/naming.h"
#include "processing/pass_parts.h"
#include "processing/placement.h"
#include "xlsx/workbook.h"

namespace fs = std::filesystem;

namespace processing {
namespace {

// The last line of a run that met no link cell: what the pass takes for a link.
constexpr const char* NO_LINKS_HINT =
    "未找到图片链接：只有以 http:// 或 https:// 开头的单元格文字或超链接才会被当作图片链接处理"
    "（每个单元格一个链接）。";

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

bool is_web_link(std::string_view text) {
    return core::starts_with(text, kHttp) || core::starts_with(text, kHttps);
}

// The sheet the result opens on: templates often keep hidden lookup sheets first.
std::size_t first_visible_sheet(xlsx::Workbook& workbook) {
    for (std::size_t i = 0; i < workbook.sheet_count(); ++i) {
        if (!workbook.sheet(i).is_hidden()) {
            return i;
        }
    }
    return 0;
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(core::to_path(path), ec);
}

// A folder of the run that exists as a link to elsewhere: what the run writes would land wherever
// it points, outside the job folder.
class LinkedFolder : public std::runtime_error {
  public:
    explicit LinkedFolder(const std::string& path)
        : std::runtime_error("无法使用输出目录 " + core::display_path(path) +
                             "：它是指向其他位置的链接（符号链接或目录联接），"
                             "文件会被写到链接所指的地方。请删除或重命名这个链接，"
                             "或选择其他输出目录后重试。") {}
};

// Creates the folder when nothing is there; true when it did. A real folder is used as it is; a
// link is refused.
bool create_folder(const std::string& path) {
    if (core::is_link(core::to_path(path))) {
        throw LinkedFolder(path);
    }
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

void append_record(HeldLines& lines, core::HeldLogRecord record) {
    lines.push_back(HeldLine{std::move(record), {}});
}

// What the user can do about a write into the output folder that failed, by the system's reason.
std::string write_advice(const std::exception& e) {
    std::error_code code;
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        code = system->code();
    } else if (const auto* save = dynamic_cast<const xlsx::SaveError*>(&e)) {
        code = save->code();
    }
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
        code == std::errc::read_only_file_system) {
        return "没有写入权限。请选择其他输出目录，或检查该文件夹的权限后重试。";
    }
    if (code == std::errc::filename_too_long) {
        return "路径过长。请缩短工作簿的文件名，或选择路径较短的输出目录后重试。";
    }
    if (code == std::errc::no_space_on_device) {
        return "磁盘空间不足。请清理磁盘或选择其他输出目录后重试。";
    }
    return "请确认输出位置存在且可以写入，或选择其他输出目录后重试。";
}

// A message for a job folder that cannot be made, naming what the user can do about it.
std::string folder_failure(const std::string& path, const std::exception& e) {
    return "无法创建输出目录 " + core::display_path(path) + "：" + write_advice(e) +
           " 技术信息: " + e.what();
}

// A message for a workbook that cannot be loaded, by what the file's first bytes show.
std::string load_failure(const std::string& input_file, const std::exception& e) {
    std::error_code ec;
    if (fs::is_directory(core::to_path(input_file), ec)) {
        return "这是一个文件夹，不是Excel工作簿文件: " + core::display_path(input_file) +
               "。请选择一个 .xlsx 文件后重试。";
    }
    std::optional<std::string> head;
    try {
        head = core::read_file_head(input_file, 8);
    } catch (const std::exception&) {
    }
    std::string advice;
    if (dynamic_cast<const xlsx::RefusedError*>(&e) != nullptr) {
        advice =
            "这个工作簿的内容远超真实工作簿的规模（可能已损坏，或是特意构造的文件），"
            "为保护电脑的内存不予处理。请在 Excel 中打开它，确认内容后另存为 .xlsx 格式再重试。";
    } else if (!head) {
        advice = "无法读取Excel文件。请确认文件存在、没有被其他程序占用，并且有读取权限。";
    } else {
        if (core::starts_with(*head, "\xD0\xCF\x11\xE0")) {
            advice =
                "这是加密的工作簿或旧版 .xls 文件，本程序只能处理未加密的 .xlsx 工作簿。"
                "请在 Excel 中取消打开密码，并另存为 .xlsx 格式后重试。";
        } else if (!core::starts_with(*head, "PK")) {
            advice =
                "这个文件不是 .xlsx 工作簿（可能是其他文件改了扩展名）。"
                "请在 Excel 中打开它并另存为 .xlsx 格式后重试。";
        } else {
            advice = "Excel文件已损坏或不完整。请在 Excel 中打开它并另存为 .xlsx 格式后重试。";
        }
    }
    return advice + " 技术信息: " + e.what();
}

// The result workbook must be creatable where the save will put it; checked before any download
// so that no work is done that the save would lose. The save's temporary file has a short name of
// its own, so the result's name and path are what must fit.
void check_result_path(const std::string& output_dir, const std::string& file_name) {
    const core::PathLimits limits = core::path_limits();
    const std::string path = core::join_path(output_dir, file_name);
    const std::size_t name_length = core::path_length(file_name);
    const std::size_t path_length = core::path_length(path);
    if (name_length > limits.component) {
        throw std::runtime_error("工作簿的文件名过长，无法保存结果文件 " + file_name + "（" +
                                 std::to_string(name_length) + " " + limits.unit + "，最多 " +
                                 std::to_string(limits.component) + " " + limits.unit +
                                 "）。请缩短工作簿的文件名后重试。");
    }
    if (path_length > limits.whole) {
        throw std::runtime_error("结果文件的完整路径过长，无法保存 " + core::display_path(path) +
                                 "（" + std::to_string(path_length) + " " + limits.unit +
                                 "，最多 " + std::to_string(limits.whole) + " " + limits.unit +
                                 "）。请缩短工作簿的文件名，或选择路径较短的输出目录后重试。");
    }
}

}  // namespace

PassStopped::PassStopped() : std::runtime_error("处理已停止") {}

int PassLimits::compress_threads() const { return std::max(1, std::min(jobs, core::core_count())); }

int PassLimits::spare_cores() const { return core::core_count() - compress_threads(); }

// The state of one pass: counters, the current sheet, the folders, and the look-ahead that
// prepares its cells.
class WorkbookPass::Run {
  public:
    Run(WorkbookPass& owner, int img_height)
        : owner_(owner),
          img_height_(img_height),
          ahead_(
              owner.limits_, owner.stop_, owner.timings_,
              [this](AheadCell& cell) { prepare(cell); }, [this](Turn& turn) { take_turn(turn); }) {
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    PassResult process(const std::string& input_file, const std::string& output_file);

  private:
    class CellSteps;
    class LiveSteps;
    class ReplaySteps;

    // While it lives, the lines the walk writes are kept for the turn being built.
    class Holding {
      public:
        Holding(Run& run, HeldLines& lines)
            : run_(run),
              hold_([&lines](core::HeldLogRecord r) { append_record(lines, std::move(r)); }) {
            run_.held_ = &lines;
        }
        ~Holding() { run_.held_ = nullptr; }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

      private:
        Run& run_;
        core::LogHold hold_;
    };

    bool cancelled() const { return ahead_.cancelled(); }
    void check_stop() const { ahead_.check_stop(); }

    void progress(const std::string& line) {
        if (held_) {
            held_->push_back(HeldLine{std::nullopt, line});
        } else {
            owner_.observer_.progress(line);
        }
    }
    StageClock clock(Stage stage) { return StageClock(owner_.timings_, stage); }

    // The walk, ahead of the turns.
    void walk_sheet(xlsx::Worksheet& ws);
    void visit(xlsx::Worksheet& ws, const xlsx::Cell& cell);
    std::optional<std::string> link_of(const xlsx::Cell& cell);

    // Work done ahead, on the pools' threads.
    void prepare(AheadCell& cell);
    void prepare_steps(AheadCell& cell);
    void record(StepRecord& step, const std::function<void()>& work);
    void replay(const StepRecord& step, std::optional<Stage> stage);

    // The turns, on the pass's thread.
    void take_turn(Turn& turn);
    void begin_sheet(xlsx::Worksheet& ws);
    void link_cell(xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url,
                   CellSteps& steps);
    void downloaded(xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url,
                    const std::string& planned_name, const std::string& image_path,
                    CellSteps& steps, bool& counted);
    void download_failed(xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url,
                         const std::string& error_msg, bool& counted);
    void report_counts(const xlsx::Cell& cell);
    void close(xlsx::Workbook& workbook);
    std::string cell_position(const xlsx::Cell& cell) const {
        return "[" + std::to_string(cell.row) + ", " + std::to_string(cell.column) + "]";
    }
    std::string row_text(const xlsx::Cell& cell) const {
        return std::to_string(cell.row) + "/" + std::to_string(total_rows_);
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
    std::optional<PlannedNames> names_;

    HeldLines* held_ = nullptr;  // where the walk's lines go while a turn is being built
    HeldLines walk_lines_;       // what the workbook layer logged since the last turn was built

    // Declared last so that it goes first: the work in flight uses the fields above.
    LookAhead ahead_;
};

// What the turn of a link cell asks of its steps: done now, or replayed from work done ahead.
class WorkbookPass::Run::CellSteps {
  public:
    virtual ~CellSteps() = default;
    virtual bool link_test() = 0;
    virtual std::string planned_name() = 0;
    virtual fetch::DownloadResult download(const std::string& image_path) = 0;
    // Whether the downloaded file is there, as it was before its compression.
    virtual bool downloaded_file_exists(const std::string& image_path) = 0;
    virtual imaging::CompressResult compress(const std::string& image_path,
                                             const std::string& compressed_path) = 0;
};

class WorkbookPass::Run::LiveSteps final : public CellSteps {
  public:
    LiveSteps(Run& run, const xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url)
        : run_(run), ws_(ws), cell_(cell), url_(url) {}

    bool link_test() override {
        auto timing = run_.clock(Stage::LinkTest);
        return run_.owner_.steps_.is_image_url(url_) || run_.owner_.steps_.check_if_image(url_);
    }
    std::string planned_name() override {
        return run_.names_->choose(cell_.row, cell_.column, ws_.title(), url_);
    }
    fetch::DownloadResult download(const std::string& image_path) override {
        auto timing = run_.clock(Stage::Download);
        return run_.owner_.steps_.download_image(url_, image_path);
    }
    bool downloaded_file_exists(const std::string& image_path) override {
        return exists(image_path);
    }
    imaging::CompressResult compress(const std::string& image_path,
                                     const std::string& compressed_path) override {
        auto timing = run_.clock(Stage::Compress);
        return run_.owner_.steps_.compress_image(image_path, compressed_path);
    }

  private:
    Run& run_;
    const xlsx::Worksheet& ws_;
    const xlsx::Cell& cell_;
    const std::string& url_;
};

class WorkbookPass::Run::ReplaySteps final : public CellSteps {
  public:
    ReplaySteps(Run& run, const xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url,
                AheadCell& ahead)
        : run_(run), live_(run, ws, cell, url), ahead_(ahead) {}

    bool link_test() override {
        run_.replay(ahead_.link_test, Stage::LinkTest);
        return ahead_.picture;
    }
    std::string planned_name() override {
        if (!ahead_.naming) {
            return live_.planned_name();
        }
        run_.replay(*ahead_.naming, std::nullopt);
        return ahead_.planned_name;
    }
    fetch::DownloadResult download(const std::string& image_path) override {
        if (!ahead_.download) {
            return live_.download(image_path);
        }
        run_.replay(*ahead_.download, Stage::Download);
        return ahead_.downloaded;
    }
    bool downloaded_file_exists(const std::string& image_path) override {
        if (!ahead_.compress || image_path != ahead_.compress_input) {
            return live_.downloaded_file_exists(image_path);
        }
        // It was there when the work ahead compressed it; the sniffer may have renamed it since.
        return ahead_.compress->error || exists(ahead_.compressed.input_path);
    }
    imaging::CompressResult compress(const std::string& image_path,
                                     const std::string& compressed_path) override {
        // Done ahead unless the downloaded file was missing then.
        if (!ahead_.compress || image_path != ahead_.compress_input ||
            compressed_path != ahead_.compress_output) {
            return live_.compress(image_path, compressed_path);
        }
        run_.replay(*ahead_.compress, Stage::Compress);
        return ahead_.compressed;
    }

  private:
    Run& run_;
    LiveSteps live_;
    AheadCell& ahead_;
};

PassResult WorkbookPass::Run::process(const std::string& input_file,
                                      const std::string& output_file) {
    // Requests made on this thread (one cell after another) end when the pass is stopped.
    const core::CancelScope cancel_scope([this] { return cancelled(); });
    core::limit_allocator_heaps(PassLimits::ALLOCATOR_HEAPS);
    progress("开始处理Excel文件: " + core::display_path(input_file));
    progress("输出目录: " + core::display_path(output_file));

    const std::string file_name = core::file_name_of(input_file);
    base_ = core::strip_extension(file_name);
    ext_ = core::extension_of(file_name);
    const std::string output_dir =
        core::join_path(output_file, base_ + "_" + core::stamp_for_file_name());
    owner_.output_dir_ = output_dir;
    core::log_info("处理xlsx格式");
    core::log_info("图片放置方式: " + std::string(placement_label(owner_.placement_)));

    downloaded_images_dir_ = core::join_path(output_dir, "原图");
    compressed_dir_ = core::join_path(output_dir, "压缩后图片");
    std::string creating = output_dir;
    try {
        if (create_folder(output_dir)) {
            progress("创建输出目录: " + core::display_path(output_dir));
        }
        creating = downloaded_images_dir_;
        create_folder(downloaded_images_dir_);
        creating = compressed_dir_;
        create_folder(compressed_dir_);
    } catch (const LinkedFolder&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(folder_failure(creating, e));
    }

    xlsx::Workbook workbook = [&] {
        auto timing = clock(Stage::Load);
        try {
            return xlsx::Workbook::load(core::to_path(input_file));
        } catch (const std::exception& e) {
            throw std::runtime_error(load_failure(input_file, e));
        }
    }();
    // Refused before the first download: what spreadsheet programs expect of pictures in cells of
    // a strict workbook is not known.
    if (owner_.placement_ != xlsx::Placement::Floating && workbook.is_strict()) {
        throw std::runtime_error(
            "该工作簿以 Strict Open XML 格式保存，无法把图片嵌入单元格；请选择图片放置方式“" +
            std::string(placement_label(xlsx::Placement::Floating)) + "”");
    }
    try {
        workbook.check_cell_pictures(owner_.placement_);
    } catch (const std::exception& e) {
        throw std::runtime_error(
            "工作簿中已有的单元格图片数据已损坏，无法把图片嵌入单元格；请选择图片放置方式“" +
            std::string(placement_label(xlsx::Placement::Floating)) + "”。技术信息: " + e.what());
    }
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
    // The stamp of the save has the same length as this one.
    check_result_path(output_dir, base_ + "_处理完成_" + core::stamp_for_file_name() + ext_);

    names_.emplace(downloaded_images_dir_);
    // Pictures compressed side by side take one libvips thread each; one after another, two.
    imaging::set_threads_per_picture(ahead_.side_by_side() ? 1
                                                           : imaging::DEFAULT_THREADS_PER_PICTURE);
    ahead_.start();
    for (std::size_t i = 0; i < sheet_count_; ++i) {
        walk_sheet(workbook.sheet(i));
    }
    ahead_.drain();
    close(workbook);
    return PassResult{processed_images_, total_cells_, error_messages_};
}

void WorkbookPass::Run::walk_sheet(xlsx::Worksheet& ws) {
    ahead_.enqueue(Turn{Turn::Kind::SheetStart, &ws, {}, {}, {}, {}});
    {
        // What the workbook layer logs while walking belongs before the next turn.
        const core::LogHold walk_hold(
            [this](core::HeldLogRecord r) { append_record(walk_lines_, std::move(r)); });
        // The walk hands over only positions that hold something: an empty position yields no
        // link.
        ws.walk([&](const xlsx::Cell& cell) { visit(ws, cell); });
    }
    ahead_.enqueue(Turn{Turn::Kind::SheetEnd, &ws, std::exchange(walk_lines_, {}), {}, {}, {}});
}

void WorkbookPass::Run::visit(xlsx::Worksheet& ws, const xlsx::Cell& cell) {
    Turn turn{Turn::Kind::Lines, &ws, std::exchange(walk_lines_, {}), {}, {}, {}};
    std::optional<std::string> url;
    {
        Holding holding(*this, turn.prelude);
        url = link_of(cell);
    }
    if (url) {
        turn.kind = Turn::Kind::Cell;
        turn.cell = cell;
        turn.url = std::move(*url);
    } else if (turn.prelude.empty()) {
        return;
    }
    ahead_.enqueue(std::move(turn));
}

// The cell's link, or none: a cell with more than one link is passed over with its two lines.
std::optional<std::string> WorkbookPass::Run::link_of(const xlsx::Cell& cell) {
    std::string url;
    if (cell.is_text() && is_web_link(cell.value)) {
        url = cell.value;
    } else if (cell.hyperlink && is_web_link(cell.hyperlink->target)) {
        url = cell.hyperlink->target;
        core::log_info("超链接值为" + url);
    } else {
        return std::nullopt;
    }
    if (core::count_occurrences(url, kHttp) + core::count_occurrences(url, kHttps) >= 2) {
        core::log_info("这个单元格含有多个图片链接，跳过处理");
        progress("检测到单元格含有多个图片链接，跳过处理");
        return std::nullopt;
    }
    return url;
}

void WorkbookPass::Run::prepare(AheadCell& cell) {
    // Requests made for this cell end when the pass is stopped or ends early.
    const core::CancelScope cancel_scope([this] { return cancelled(); });
    try {
        prepare_steps(cell);
    } catch (...) {
        // Only a failure to allocate escapes the steps' records; it leaves the cell's work undone,
        // and its turn does what is missing. The cells after it must not wait for its name, which
        // its turn then chooses itself.
        try {
            names_->pass_over(cell.index);
        } catch (...) {
        }
    }
}

void WorkbookPass::Run::record(StepRecord& step, const std::function<void()>& work) {
    const core::LogHold hold(
        [&step](core::HeldLogRecord r) { step.lines.push_back(std::move(r)); });
    const auto start = std::chrono::steady_clock::now();
    try {
        work();
    } catch (...) {
        step.error = std::current_exception();
    }
    step.spent = std::chrono::steady_clock::now() - start;
}

void WorkbookPass::Run::prepare_steps(AheadCell& cell) {
    if (cancelled()) {
        names_->pass_over(cell.index);
        return;
    }
    const PassSteps& steps = owner_.steps_;
    record(cell.link_test,
           [&] { cell.picture = steps.is_image_url(cell.url) || steps.check_if_image(cell.url); });
    if (cell.link_test.error || !cell.picture) {
        names_->pass_over(cell.index);
        return;
    }
    cell.naming.emplace();
    record(*cell.naming, [&] {
        cell.planned_name = names_->choose_in_order(
            cell.index, cell.row, cell.column, cell.sheet_title, cell.url,
            [this] { return cancelled(); }, [] { throw PassStopped(); });
    });
    if (cell.naming->error) {
        return;
    }
    // Later cells whose file names could meet this cell's wait until its files are final.
    struct WorkDone {
        PlannedNames& names;
        std::size_t index;
        ~WorkDone() { names.work_done(index); }
    } work_done{*names_, cell.index};

    const std::string planned_path = core::join_path(downloaded_images_dir_, cell.planned_name);
    cell.download.emplace();
    record(*cell.download, [&] { cell.downloaded = steps.download_image(cell.url, planned_path); });
    if (cell.download->error || !cell.downloaded.ok || !exists(cell.downloaded.path) ||
        cancelled()) {
        return;
    }
    cell.compress_input = cell.downloaded.path;
    cell.compress_output = core::join_path(compressed_dir_, cell.planned_name);
    StepRecord compress;
    ahead_.compress([&] {
        record(compress, [&] {
            cell.compressed = steps.compress_image(cell.compress_input, cell.compress_output);
        });
    });
    cell.compress = std::move(compress);
}

void WorkbookPass::Run::replay(const StepRecord& step, std::optional<Stage> stage) {
    for (const core::HeldLogRecord& line : step.lines) {
        core::write_held(line);
    }
    if (stage && owner_.timings_) {
        const auto index = static_cast<std::size_t>(*stage);
        owner_.timings_->spent[index] += step.spent;
        ++owner_.timings_->calls[index];
    }
    if (step.error) {
        std::rethrow_exception(step.error);
    }
}

void WorkbookPass::Run::take_turn(Turn& turn) {
    // A turn writes its lines now, also when it is taken from inside the walk.
    const core::LogHold direct([](const core::HeldLogRecord& r) { core::write_held(r); });
    for (const HeldLine& line : turn.prelude) {
        if (line.log) {
            core::write_held(*line.log);
        } else {
            owner_.observer_.progress(line.progress);
        }
    }
    switch (turn.kind) {
        case Turn::Kind::SheetStart:
            begin_sheet(*turn.ws);
            break;
        case Turn::Kind::SheetEnd:
            core::log_info("完成处理工作表: " + sheet_name_);
            break;
        case Turn::Kind::Lines:
            break;
        case Turn::Kind::Cell:
            if (turn.ahead) {
                ahead_.wait_for(*turn.ahead);
                check_stop();  // work cut short by the stop is never taken for a result
                ReplaySteps steps(*this, *turn.ws, turn.cell, turn.url, *turn.ahead);
                link_cell(*turn.ws, turn.cell, turn.url, steps);
            } else {
                LiveSteps steps(*this, *turn.ws, turn.cell, turn.url);
                link_cell(*turn.ws, turn.cell, turn.url, steps);
            }
            break;
    }
}

void WorkbookPass::Run::begin_sheet(xlsx::Worksheet& ws) {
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
}

void WorkbookPass::Run::link_cell(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                  const std::string& url, CellSteps& steps) {
    ++total_cells_;
    bool counted = false;  // in error_images, so that a later error does not count it again
    try {
        core::log_info("\n---------------共计[" + std::to_string(sheet_count_) +
                       "] 个工作表，当前工作表 [" + sheet_name_ + "]，当前处理表格行数[" +
                       row_text(cell) + "]--------------");
        progress("判断URL是否为图片" + url);
        if (!steps.link_test()) {
            progress("非图片URL，跳过处理");
            core::log_info("工作表 [" + sheet_name_ + "] 单元格 " + cell_position(cell) +
                           " 包含非图片URL，跳过处理: " + url);
            return;
        }
        core::log_info("确认工作表 [" + sheet_name_ + "] 单元格 " + cell_position(cell) +
                       " 包含图片URL: " + url);
        progress("确认为图片URL准备下载");

        const std::string planned_name = steps.planned_name();
        sheet_name_ = underscored_title(sheet_name_);
        const std::string planned_path = core::join_path(downloaded_images_dir_, planned_name);
        progress("准备下载图片: " + url + " 保存到: " + core::display_path(planned_path));
        const fetch::DownloadResult download = steps.download(planned_path);
        if (download.ok) {
            downloaded(ws, cell, url, planned_name, download.path, steps, counted);
        } else {
            download_failed(ws, cell, url, download.message, counted);
        }
    } catch (const PassStopped&) {
        throw;
    } catch (...) {
        const std::string e = error_text(std::current_exception());
        ws.set_cell_text(cell.row, cell.column,
                         xlsx::fit_cell_text("处理图片时出错 " + e + " " + url));
        const std::string message = "处理图片时出错 " + url + ": " + e;
        core::log_error(message);
        error_messages_.push_back(message);
        if (!counted) {
            ++error_images_;
            report_counts(cell);
        }
    }
}

void WorkbookPass::Run::downloaded(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                   const std::string& url, const std::string& planned_name,
                                   const std::string& image_path, CellSteps& steps, bool& counted) {
    progress("下载图片成功");
    if (!steps.downloaded_file_exists(image_path)) {
        core::log_warning("无法找到下载的图片: " + image_path);
        return;
    }
    try {
        std::string compressed_path = core::join_path(compressed_dir_, planned_name);
        const imaging::CompressResult compressed = steps.compress(image_path, compressed_path);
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
            placed = owner_.steps_.place_picture(ws, cell, compressed_path, img_height_,
                                                 column_widths_, {owner_.placement_, url});
        }
        ++processed_images_;
        core::log_info("成功处理图片(" + std::to_string(processed_images_) + "/" +
                       std::to_string(total_cells_) + "): " + url +
                       ", 显示尺寸: " + std::to_string(placed.new_width) + "x" +
                       std::to_string(img_height_) + ", 原始尺寸: " + std::to_string(placed.width) +
                       "x" + std::to_string(placed.height));
        report_counts(cell);
    } catch (const PassStopped&) {
        throw;
    } catch (...) {
        ++error_images_;
        counted = true;
        const std::string message = "图片处理出错: " + error_text(std::current_exception());
        core::log_error(message);
        error_messages_.push_back(message);
        report_counts(cell);
    }
}

void WorkbookPass::Run::download_failed(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                        const std::string& url, const std::string& error_msg,
                                        bool& counted) {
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
    ++error_images_;
    counted = true;
    report_counts(cell);
}

// The counters after a link cell: one log line and one status report, so that the window's
// counters are current after every cell that was placed or failed.
void WorkbookPass::Run::report_counts(const xlsx::Cell& cell) {
    const int total = processed_images_ + error_images_;
    core::log_info("当前处理行数" + row_text(cell) + "，当前sheet名称" + sheet_name_ +
                   "，成功数量" + std::to_string(processed_images_) + "，失败数量" +
                   std::to_string(error_images_) + "，共计" + std::to_string(total));
    owner_.observer_.status(
        StatusReport{row_text(cell), sheet_name_, processed_images_, error_images_, total});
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
    for (int n = 1; exists(core::join_path(*owner_.output_dir_, file_name)); ++n) {
        file_name = stem + "_" + std::to_string(n) + ext_;
    }
    {
        auto timing = clock(Stage::Save);
        // Written to a temporary file beside it and renamed into place: no partial result.
        const std::string path = core::join_path(*owner_.output_dir_, file_name);
        try {
            workbook.save(core::to_path(path));
        } catch (const xlsx::SaveError& e) {
            throw std::runtime_error("无法保存结果文件 " + core::display_path(path) + "：" +
                                     write_advice(e) + " 技术信息: " + e.what());
        }
    }
    progress("Excel文件已保存为: " + file_name);

    const int total = processed_images_ + error_images_;
    progress("\n处理完成:\n- 成功处理图片: " + std::to_string(processed_images_) +
             " 张\n- 处理失败: " + std::to_string(error_images_) + " 张\n- 总计处理: " +
             std::to_string(total) + " 张\n- 输出目录: " + core::display_path(*owner_.output_dir_));
    if (total_cells_ == 0) {
        progress(NO_LINKS_HINT);
    }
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
           int img_height, ColumnWidths& column_widths, const xlsx::PicturePlacement& placement) {
            return place_picture(ws, cell, compressed_path, img_height, column_widths, placement);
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

xlsx::Placement placement_from_params(const std::map<std::string, std::string>& params) {
    const auto entry = params.find("placement");
    if (entry == params.end()) {
        return xlsx::Placement::Floating;
    }
    if (const auto placement = placement_by_name(entry->second)) {
        return *placement;
    }
    throw std::invalid_argument("无效的图片放置方式: '" + entry->second + "'");
}

int img_height_from_params(const std::map<std::string, std::string>& params) {
    const auto entry = params.find("img_height");
    if (entry == params.end()) {
        return DEFAULT_DISPLAY_HEIGHT;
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
        outcome.message = outcome.error;
        outcome.output_dir.clear();
    }
    return outcome;
}

}  // namespace processing
