#include "processing/workbook_pass.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/cancel.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "imaging/imaging.h"
#include "net/proxy.h"
#include "processing/look_ahead.h"
#include "processing/naming.h"
#include "processing/pass_messages.h"
#include "processing/pass_parts.h"
#include "processing/placement.h"
#include "xlsx/workbook.h"

namespace fs = std::filesystem;

namespace processing {
namespace {

// A failure's text as the cell, the log and the problem list quote it: the messages of the
// steps quote links and servers' texts only so far already (a link and a text of 1 KB each);
// what else an error says is bounded alike, for the problem list keeps it until the run ends.
constexpr std::size_t kQuotedErrorBytes = 4 * core::QUOTED_TEXT_BYTES;
std::string quoted_error(const std::string& e) { return core::cut_text(e, kQuotedErrorBytes); }

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

bool is_web_link(std::string_view text) {
    return core::starts_with(text, kHttp) || core::starts_with(text, kHttps);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Why a text that is meant as a web address is not taken for one by the exact test (which
// compares case-sensitively, at the text's very start, on purpose), or empty when it is no
// such text.
std::string near_link_reason(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    const std::string_view trimmed = text.substr(begin, end - begin);
    const std::string head = core::ascii_lower(trimmed.substr(0, kHttps.size()));
    if (!is_web_link(head)) {
        return {};
    }
    if (!is_web_link(trimmed)) {
        return "链接须以小写 http:// 或 https:// 开头";
    }
    return trimmed.size() != text.size() ? "链接前后有空格" : std::string();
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

// Tells the planned names, when it goes, that a named cell's files are final; unless `names` was
// cleared because the work goes on elsewhere.
struct FilesFinal {
    PlannedNames* names;
    std::size_t index;
    ~FilesFinal() {
        if (names) {
            names->work_done(index);
        }
    }
};

}  // namespace

// The state of one pass: counters, the current sheet, the folders, and the look-ahead that
// prepares its cells.
class WorkbookPass::Run {
  public:
    Run(WorkbookPass& owner, int img_height)
        : owner_(owner),
          img_height_(img_height),
          ahead_(
              owner.limits_, owner.stop_, owner.timings_,
              [this](AheadCell& cell) { return prepare(cell); },
              [this](Turn& turn) { take_turn(turn); }) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    PassResult process(const std::string& input_file, const std::string& output_file);
    // The folders this run created, in the order it created them.
    const std::vector<std::string>& created_folders() const { return created_folders_; }

  private:
    class CellSteps;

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

    // Before the walk: the job folder and the workbook.
    void make_job_folders(const std::string& input_file, const std::string& output_file);
    xlsx::Workbook load_workbook(const std::string& input_file);

    // The walk, ahead of the turns.
    void walk(xlsx::Workbook& workbook);
    void walk_sheet(xlsx::Worksheet& ws);
    void visit(xlsx::Worksheet& ws, const xlsx::Cell& cell);
    std::optional<std::string> link_of(const xlsx::Cell& cell, std::string& passed_over);

    // The steps of a link cell, each called here alone. With more than one job they run on the
    // pools' threads.
    fetch::Probe link_test(const std::string& url) const;
    fetch::DownloadResult download(const std::string& url, const std::string& image_path) const;
    imaging::CompressResult compress(const std::string& image_path,
                                     const std::string& compressed_path) const;

    // Work done ahead of a cell's turn: on the pools' threads, or with one job on the walk's
    // thread just before the turn.
    LookAhead::Compression prepare(AheadCell& cell);
    LookAhead::Compression prepare_steps(AheadCell& cell);
    void compress_ahead(AheadCell& cell);
    void record(StepRecord& step, const std::function<void()>& work);
    void replay(const StepRecord& step, std::optional<Stage> stage);

    // The turns, on the pass's thread.
    void take_turn(Turn& turn);
    void begin_sheet(xlsx::Worksheet& ws);
    void link_cell(xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url,
                   CellSteps& steps);
    void compress_and_place(xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url,
                            const std::string& planned_name, const std::string& image_path,
                            CellSteps& steps);
    // One entry of the problem list; past PassLimits::LISTED_PROBLEMS only counted.
    void add_problem(std::string problem);
    void download_failed(xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url,
                         const std::string& error_msg);
    void cell_failed(xlsx::Worksheet& ws, const xlsx::Cell& cell, const std::string& url,
                     bool picture_failed, const std::string& e);
    void pass_over(const xlsx::Cell& cell, const std::string& link, const std::string& reason);
    void report_counts(const xlsx::Cell& cell);
    void save_result(xlsx::Workbook& workbook);
    std::string cell_position(const xlsx::Cell& cell) const {
        return "[" + std::to_string(cell.row) + ", " + std::to_string(cell.column) + "]";
    }
    std::string row_text(const xlsx::Cell& cell) const {
        return std::to_string(cell.row) + "/" + std::to_string(total_rows_);
    }

    WorkbookPass& owner_;
    const int img_height_;
    std::string base_, ext_, downloaded_images_dir_, compressed_dir_;
    std::vector<std::string> created_folders_;
    std::size_t sheet_count_ = 0;

    int total_cells_ = 0;
    int skipped_cells_ = 0;
    int handled_cells_ = 0;
    bool stopped_ = false;
    int processed_images_ = 0;
    int error_images_ = 0;
    std::vector<std::string> error_messages_;  // at most PassLimits::LISTED_PROBLEMS
    std::size_t unlisted_problems_ = 0;

    std::string sheet_name_;
    std::uint32_t total_rows_ = 0;
    ColumnWidths column_widths_;
    std::optional<PlannedNames> names_;

    HeldLines* held_ = nullptr;  // where the walk's lines go while a turn is being built
    HeldLines walk_lines_;       // what the workbook layer logged since the last turn was built

    // Declared last so that it goes first: the work in flight uses the fields above.
    LookAhead ahead_;
};

// The steps of a link cell at its turn: the work done ahead, replayed, and what that work left
// undone done now (it ran short of memory before the naming, or the downloaded file was not there
// for its compression).
class WorkbookPass::Run::CellSteps {
  public:
    CellSteps(Run& run, AheadCell& ahead) : run_(run), ahead_(ahead) {}

    bool link_test() {
        run_.replay(ahead_.link_test, Stage::LinkTest);
        return ahead_.picture;
    }
    const std::string& not_picture() const { return ahead_.not_picture; }
    std::string planned_name() {
        if (!ahead_.naming) {
            return run_.names_->choose(ahead_.row, ahead_.column, ahead_.sheet_title, ahead_.url);
        }
        run_.replay(*ahead_.naming, std::nullopt);
        return ahead_.planned_name;
    }
    fetch::DownloadResult download(const std::string& image_path) {
        if (!ahead_.download) {
            auto timing = run_.clock(Stage::Download);
            return run_.download(ahead_.url, image_path);
        }
        run_.replay(*ahead_.download, Stage::Download);
        return ahead_.downloaded;
    }
    // Whether the downloaded file is there, as it was before its compression.
    bool downloaded_file_exists(const std::string& image_path) const {
        if (!compressed_ahead(image_path)) {
            return exists(image_path);
        }
        // It was there when the work ahead compressed it; the sniffer may have renamed it since.
        return ahead_.compress->error || exists(ahead_.compressed.input_path);
    }
    imaging::CompressResult compress(const std::string& image_path,
                                     const std::string& compressed_path) {
        if (!compressed_ahead(image_path) || compressed_path != ahead_.compress_output) {
            auto timing = run_.clock(Stage::Compress);
            return run_.compress(image_path, compressed_path);
        }
        run_.replay(*ahead_.compress, Stage::Compress);
        return ahead_.compressed;
    }

  private:
    bool compressed_ahead(const std::string& image_path) const {
        return ahead_.compress && image_path == ahead_.compress_input;
    }

    Run& run_;
    AheadCell& ahead_;
};

PassResult WorkbookPass::Run::process(const std::string& input_file,
                                      const std::string& output_file) {
    // Requests made on this thread end when the pass is stopped.
    const core::CancelScope cancel_scope([this] { return cancelled(); });
    core::limit_allocator_heaps(PassLimits::ALLOCATOR_HEAPS);
    progress("开始处理Excel文件: " + core::display_path(input_file));
    progress("输出目录: " + core::display_path(output_file));
    // Read anew for each run: the user may have changed the proxy settings since the last one.
    progress(net::start_proxy_run());
    progress("图片放置方式: " + std::string(placement_label(owner_.placement_)));
    make_job_folders(input_file, output_file);

    xlsx::Workbook workbook = load_workbook(input_file);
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

    try {
        walk(workbook);
    } catch (const PassStopped&) {
        if (owner_.discard_ && owner_.discard_->load()) {
            throw;
        }
        // What is placed stays and is saved; the cells not yet taken stay as they were.
        stopped_ = true;
        ahead_.end_work();
        core::log_info("处理已停止，保存已完成的部分");
    }
    save_result(workbook);
    return PassResult{processed_images_, total_cells_, error_messages_,
                      skipped_cells_,    stopped_,     handled_cells_};
}

void WorkbookPass::Run::make_job_folders(const std::string& input_file,
                                         const std::string& output_file) {
    const std::string file_name = core::file_name_of(input_file);
    base_ = core::strip_extension(file_name);
    ext_ = core::extension_of(file_name);
    const std::string output_dir =
        core::join_path(output_file, base_ + "_" + core::stamp_for_file_name());
    owner_.output_dir_ = output_dir;
    core::log_info("处理xlsx格式");
    core::log_info("图片放置方式: " + std::string(placement_label(owner_.placement_)));
    if (owner_.resolution_ != imaging::Resolution::Original) {
        progress("图片分辨率: " + std::string(imaging::resolution_label(owner_.resolution_)));
    }

    downloaded_images_dir_ = core::join_path(output_dir, "原图");
    compressed_dir_ = core::join_path(output_dir, "压缩后图片");
    std::string creating = output_dir;
    try {
        if (create_folder(output_dir)) {
            created_folders_.push_back(output_dir);
            progress("创建输出目录: " + core::display_path(output_dir));
        }
        creating = downloaded_images_dir_;
        if (create_folder(downloaded_images_dir_)) {
            created_folders_.push_back(downloaded_images_dir_);
        }
        creating = compressed_dir_;
        if (create_folder(compressed_dir_)) {
            created_folders_.push_back(compressed_dir_);
        }
    } catch (const LinkedFolder&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(folder_failure(creating, e));
    }
}

// The workbook, unless it cannot be read or cannot take the pictures in the chosen placement.
xlsx::Workbook WorkbookPass::Run::load_workbook(const std::string& input_file) {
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
        throw std::runtime_error(strict_workbook_refusal());
    }
    try {
        workbook.check_cell_pictures(owner_.placement_);
    } catch (const std::exception& e) {
        throw std::runtime_error(broken_cell_pictures(e));
    }
    return workbook;
}

void WorkbookPass::Run::walk(xlsx::Workbook& workbook) {
    // The stamp of the save has the same length as this one.
    const std::string result_name = base_ + "_处理完成_" + core::stamp_for_file_name() + ext_;
    check_result_path(*owner_.output_dir_, result_name);
    if (const auto warning = result_path_warning(*owner_.output_dir_, result_name)) {
        core::log_warning(*warning);
        progress(*warning);
    }

    names_.emplace(downloaded_images_dir_);
    // Pictures compressed side by side take one libvips thread each; one after another, two.
    imaging::set_threads_per_picture(ahead_.side_by_side() ? 1
                                                           : imaging::DEFAULT_THREADS_PER_PICTURE);
    ahead_.start();
    for (std::size_t i = 0; i < sheet_count_; ++i) {
        walk_sheet(workbook.sheet(i));
    }
    ahead_.drain();
}

void WorkbookPass::Run::walk_sheet(xlsx::Worksheet& ws) {
    ahead_.enqueue(Turn{Turn::Kind::SheetStart, &ws, {}, {}, {}, {}, {}});
    {
        // What the workbook layer logs while walking belongs before the next turn.
        const core::LogHold walk_hold(
            [this](core::HeldLogRecord r) { append_record(walk_lines_, std::move(r)); });
        // The walk hands over only positions that hold something: an empty position yields no
        // link.
        ws.walk([&](const xlsx::Cell& cell) { visit(ws, cell); });
    }
    ahead_.enqueue(Turn{Turn::Kind::SheetEnd, &ws, std::exchange(walk_lines_, {}), {}, {}, {}, {}});
}

void WorkbookPass::Run::visit(xlsx::Worksheet& ws, const xlsx::Cell& cell) {
    Turn turn{Turn::Kind::Lines, &ws, std::exchange(walk_lines_, {}), {}, {}, {}, {}};
    std::optional<std::string> url;
    {
        Holding holding(*this, turn.prelude);
        url = link_of(cell, turn.passed_over);
    }
    if (url && owner_.placement_ == xlsx::Placement::Wps &&
        ws.in_array_formula(cell.row, cell.column)) {
        // WPS's picture is a formula of the cell, which a cell inside an array range cannot hold.
        Holding holding(*this, turn.prelude);
        turn.passed_over = "单元格位于数组公式的区域内，无法放入图片";
        core::log_info(turn.passed_over + "，跳过处理: " + *url);
        progress(turn.passed_over + "，跳过处理");
        url.reset();
    }
    if (url) {
        turn.kind = Turn::Kind::Cell;
        turn.cell = cell;
        turn.url = std::move(*url);
    } else if (!turn.passed_over.empty()) {
        turn.cell = cell;  // counted at its turn, in walk order
    } else if (turn.prelude.empty()) {
        return;
    }
    ahead_.enqueue(std::move(turn));
}

// The cell's link, or none. A cell with more than one link, or with a web address that the exact
// test does not take, is passed over: `passed_over` says why.
std::optional<std::string> WorkbookPass::Run::link_of(const xlsx::Cell& cell,
                                                      std::string& passed_over) {
    std::string url;
    if (cell.is_text() && is_web_link(cell.value)) {
        url = cell.value;
    } else if (cell.hyperlink && is_web_link(cell.hyperlink->target)) {
        url = cell.hyperlink->target;
        core::log_info("超链接值为" + url);
    } else {
        const std::string text = cell.is_text() ? cell.value : std::string();
        passed_over = near_link_reason(text);
        if (passed_over.empty() && cell.hyperlink) {
            passed_over = near_link_reason(cell.hyperlink->target);
        }
        if (!passed_over.empty()) {
            core::log_info(passed_over + "，跳过处理");
            progress(passed_over + "，跳过处理");
        }
        return std::nullopt;
    }
    if (core::count_occurrences(url, kHttp) + core::count_occurrences(url, kHttps) >= 2) {
        core::log_info("这个单元格含有多个图片链接，跳过处理");
        progress("检测到单元格含有多个图片链接，跳过处理");
        passed_over = "单元格含有多个图片链接";
        return std::nullopt;
    }
    return url;
}

fetch::Probe WorkbookPass::Run::link_test(const std::string& url) const {
    const PassSteps& steps = owner_.steps_;
    if (steps.is_image_url(url)) {
        return true;
    }
    return steps.check_if_image(url);
}

fetch::DownloadResult WorkbookPass::Run::download(const std::string& url,
                                                  const std::string& image_path) const {
    return owner_.steps_.download_image(url, image_path);
}

imaging::CompressResult WorkbookPass::Run::compress(const std::string& image_path,
                                                    const std::string& compressed_path) const {
    return owner_.steps_.compress_image(image_path, compressed_path,
                                        {owner_.resolution_, img_height_});
}

LookAhead::Compression WorkbookPass::Run::prepare(AheadCell& cell) {
    // Requests made for this cell end when the pass is stopped or ends early.
    const core::CancelScope cancel_scope([this] { return cancelled(); });
    try {
        return prepare_steps(cell);
    } catch (...) {
        // Only a failure to allocate escapes the steps' records; it leaves the cell's work undone,
        // and its turn does what is missing. The cells after it must not wait for its name, which
        // its turn then chooses itself.
        try {
            names_->pass_over(cell.index);
        } catch (...) {
        }
    }
    return {};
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

LookAhead::Compression WorkbookPass::Run::prepare_steps(AheadCell& cell) {
    if (cancelled()) {
        names_->pass_over(cell.index);
        return {};
    }
    record(cell.link_test, [&] {
        const fetch::Probe probe = link_test(cell.url);
        cell.picture = probe.picture;
        cell.not_picture = probe.reason;
    });
    if (cell.link_test.error || !cell.picture) {
        names_->pass_over(cell.index);
        return {};
    }
    cell.naming.emplace();
    record(*cell.naming, [&] {
        cell.planned_name = names_->choose_in_order(
            cell.index, cell.row, cell.column, cell.sheet_title, cell.url,
            [this] { return cancelled(); }, [] { throw PassStopped(); });
    });
    if (cell.naming->error) {
        return {};
    }
    // Later cells whose file names could meet this cell's wait until its files are final: after
    // the download when there is nothing to compress, else after the compression.
    FilesFinal files_final{&*names_, cell.index};

    const std::string planned_path = core::join_path(downloaded_images_dir_, cell.planned_name);
    cell.download.emplace();
    record(*cell.download, [&] { cell.downloaded = download(cell.url, planned_path); });
    if (cell.download->error || !cell.downloaded.ok || !exists(cell.downloaded.path) ||
        cancelled()) {
        return {};
    }
    cell.compress_input = cell.downloaded.path;
    cell.compress_output = core::join_path(compressed_dir_, cell.planned_name);
    // The cell's slot bounds its requests: its compression runs once the slot has gone on to the
    // next cell. The cell outlives it (the look-ahead holds it until its turn).
    LookAhead::Compression compression = [this, &cell] { compress_ahead(cell); };
    files_final.names = nullptr;
    return compression;
}

void WorkbookPass::Run::compress_ahead(AheadCell& cell) {
    const FilesFinal files_final{&*names_, cell.index};
    // A pass that ends early or stops takes no turn after this: the picture would go unused.
    if (cancelled()) {
        return;
    }
    try {
        StepRecord compressing;
        record(compressing,
               [&] { cell.compressed = compress(cell.compress_input, cell.compress_output); });
        cell.compress = std::move(compressing);
    } catch (...) {
        // Only a failure to allocate escapes the record; the turn then compresses the picture
        // itself.
    }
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
            if (!turn.passed_over.empty()) {
                const xlsx::Cell& cell = turn.cell;
                const std::string text = cell.is_text() && !cell.value.empty() ? cell.value
                                         : cell.hyperlink ? cell.hyperlink->target
                                                          : std::string();
                pass_over(cell, text, turn.passed_over);
                report_counts(cell);
            }
            break;
        case Turn::Kind::Cell: {
            ahead_.wait_for(*turn.ahead);
            check_stop();  // work cut short by the stop is never taken for a result
            CellSteps steps(*this, *turn.ahead);
            link_cell(*turn.ws, turn.cell, turn.url, steps);
            break;
        }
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

// A step's error is thrown; this one handler takes it for the whole cell. An error of the
// picture's compression or placement leaves the cell's text; any earlier one replaces it. A stop
// that cut the cell's work short leaves the cell as it was.
void WorkbookPass::Run::link_cell(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                  const std::string& url, CellSteps& steps) {
    ++total_cells_;
    bool picture_reached = false;
    try {
        core::log_info("\n---------------共计[" + std::to_string(sheet_count_) +
                       "] 个工作表，当前工作表 [" + sheet_name_ + "]，当前处理表格行数[" +
                       row_text(cell) + "]--------------");
        progress("判断URL是否为图片" + url);
        if (!steps.link_test()) {
            const std::string reason =
                steps.not_picture().empty() ? "不是图片" : steps.not_picture();
            progress("非图片URL，跳过处理，原因: " + reason);
            core::log_info("工作表 [" + sheet_name_ + "] 单元格 " + cell_position(cell) +
                           " 包含非图片URL，跳过处理: " + url);
            pass_over(cell, url, reason);
        } else {
            core::log_info("确认工作表 [" + sheet_name_ + "] 单元格 " + cell_position(cell) +
                           " 包含图片URL: " + url);
            progress("确认为图片URL准备下载");

            const std::string planned_name = steps.planned_name();
            sheet_name_ = underscored_title(sheet_name_);
            const std::string planned_path = core::join_path(downloaded_images_dir_, planned_name);
            progress("准备下载图片: " + url + " 保存到: " + core::display_path(planned_path));
            const fetch::DownloadResult download = steps.download(planned_path);
            if (!download.ok) {
                download_failed(ws, cell, url, download.message);
            } else {
                progress("下载图片成功");
                if (steps.downloaded_file_exists(download.path)) {
                    picture_reached = true;
                    compress_and_place(ws, cell, url, planned_name, download.path, steps);
                } else {
                    core::log_warning("无法找到下载的图片: " + download.path);
                }
            }
        }
    } catch (const PassStopped&) {
        throw;
    } catch (...) {
        check_stop();
        cell_failed(ws, cell, url, picture_reached, error_text(std::current_exception()));
    }
    ++handled_cells_;
    report_counts(cell);
}

// Compresses the downloaded picture and places it, or the downloaded file when the compression
// gave no copy.
void WorkbookPass::Run::compress_and_place(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                           const std::string& url, const std::string& planned_name,
                                           const std::string& image_path, CellSteps& steps) {
    std::string compressed_path = core::join_path(compressed_dir_, planned_name);
    const imaging::CompressResult compressed = steps.compress(image_path, compressed_path);
    if (compressed.success) {
        compressed_path = compressed.written_path;
        core::log_info("成功压缩图片: " + compressed_path);
    } else {
        compressed_path = compressed.input_path;
        core::log_warning("图片压缩失败，将使用原图: " + compressed_path);
        // Placement reads only the original's header: whether the rest of it can be read is
        // known only once it has been decoded whole.
        auto timing = clock(Stage::Placement);
        imaging::decode_whole(compressed_path);
    }
    progress("成功压缩图片");

    PlacedPicture placed;
    {
        auto timing = clock(Stage::Placement);
        // Shown as original would show it, whatever the pixels stored.
        placed = owner_.steps_.place_picture(
            ws, cell, compressed_path, img_height_, column_widths_, {owner_.placement_, url},
            compressed.success ? compressed.shown_size : std::nullopt);
    }
    ++processed_images_;
    core::log_info("成功处理图片(" + std::to_string(processed_images_) + "/" +
                   std::to_string(total_cells_) + "): " + url +
                   ", 显示尺寸: " + std::to_string(placed.new_width) + "x" +
                   std::to_string(img_height_) + ", 原始尺寸: " + std::to_string(placed.width) +
                   "x" + std::to_string(placed.height));
}

void WorkbookPass::Run::add_problem(std::string problem) {
    if (error_messages_.size() < PassLimits::LISTED_PROBLEMS) {
        error_messages_.push_back(std::move(problem));
    } else {
        ++unlisted_problems_;
    }
}

void WorkbookPass::Run::download_failed(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                        const std::string& url, const std::string& error_msg) {
    check_stop();  // a download the stop ended is no failure of the cell
    const std::string link = core::cut_text(url);
    const std::string error = quoted_error(error_msg);
    const std::string line = "下载图片失败: " + link + ", 原因: " + error;
    core::log_error(line);
    progress(line);
    // The text quotes the link and the error: a crafted link could make it longer than a cell
    // holds, and refusing it would end the whole run, so the cell gets its beginning.
    ws.set_cell_text(cell.row, cell.column,
                     xlsx::fit_cell_text("[下载图片失败], 原因: " + error +
                                         "，请添加客服微信获取本地处理工具，可无限制处理" + link));
    if (!core::contains(error_msg, "禁止下载")) {
        add_problem("工作表 [" + sheet_name_ + "] 单元格 " + cell_position(cell) +
                    " 下载图片失败: " + error);
    }
    ++error_images_;  // last: an error before it is counted by the cell's handler instead
}

void WorkbookPass::Run::cell_failed(xlsx::Worksheet& ws, const xlsx::Cell& cell,
                                    const std::string& url, bool picture_failed,
                                    const std::string& e) {
    const std::string error = quoted_error(e);
    std::string message;
    if (picture_failed) {
        message = "图片处理出错: " + error;
    } else {
        const std::string link = core::cut_text(url);
        ws.set_cell_text(cell.row, cell.column,
                         xlsx::fit_cell_text("处理图片时出错 " + error + " " + link));
        message = "处理图片时出错 " + link + ": " + error;
    }
    ++error_images_;
    core::log_error(message);
    add_problem(message);
}

// The counters after a link cell: one log line and one status report, so that the window's
// counters are current after every cell that was placed or failed.
void WorkbookPass::Run::report_counts(const xlsx::Cell& cell) {
    const int total = processed_images_ + error_images_;
    core::log_info("当前处理行数" + row_text(cell) + "，当前sheet名称" + sheet_name_ +
                   "，成功数量" + std::to_string(processed_images_) + "，失败数量" +
                   std::to_string(error_images_) + "，共计" + std::to_string(total));
    owner_.observer_.status(StatusReport{row_text(cell), sheet_name_, processed_images_,
                                         error_images_, total, skipped_cells_});
}

// A cell with a web address that is left as it is: counted, and named in the problem list.
void WorkbookPass::Run::pass_over(const xlsx::Cell& cell, const std::string& link,
                                  const std::string& reason) {
    ++skipped_cells_;
    add_problem("工作表 [" + sheet_name_ + "] 单元格 " + cell_position(cell) +
                " 跳过的链接: " + reason + ": " + core::cut_text(link));
}

// Makes the result open on its first visible sheet at A1, saves it and sends the summary.
void WorkbookPass::Run::save_result(xlsx::Workbook& workbook) {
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
            throw std::runtime_error(save_failure(path, e));
        }
    }
    progress("Excel文件已保存为: " + file_name);

    const int total = processed_images_ + error_images_;
    const std::string skipped =
        skipped_cells_ > 0 ? "\n- 跳过的链接: " + std::to_string(skipped_cells_) + " 个" : "";
    // A stopped run's figures are those of the part it did.
    progress(std::string(stopped_ ? "\n已停止:" : "\n处理完成:") +
             "\n- 成功处理图片: " + std::to_string(processed_images_) + " 张\n- 处理失败: " +
             std::to_string(error_images_) + " 张\n- 总计处理: " + std::to_string(total) + " 张" +
             skipped + "\n- 输出目录: " + core::display_path(*owner_.output_dir_));
    if (total_cells_ == 0 && !stopped_) {
        progress(std::string(NO_LINKS_HINT));
    }
    if (unlisted_problems_ > 0) {
        error_messages_.push_back("另有 " + std::to_string(unlisted_problems_) + " 个问题未列出");
    }
    if (!error_messages_.empty()) {
        core::log_warning("处理过程中遇到以下问题：\n" + join(error_messages_, "\n"));
    }
}

WorkbookPass::WorkbookPass(PassObserver& observer, const fetch::FetchConfig& config)
    : observer_(observer), steps_(default_steps(config)) {}

PassResult WorkbookPass::process_xlsx(const std::string& input_file, const std::string& output_file,
                                      int img_height) {
    std::vector<std::string> created;
    std::exception_ptr failure;
    {
        Run run(*this, img_height);
        try {
            return run.process(input_file, output_file);
        } catch (...) {
            failure = std::current_exception();
            created = run.created_folders();
        }
    }  // the look-ahead has stopped here: nothing writes into the folders any more
    // A run that fails before it wrote anything (a locked or broken workbook) leaves no empty job
    // folder behind; whatever holds a file stays. A stopped run keeps its folder, which is named
    // to the user.
    const bool stopped = stop_ != nullptr && stop_->load();
    for (auto folder = created.rbegin(); !stopped && folder != created.rend(); ++folder) {
        std::error_code ec;
        const fs::path path = core::to_path(*folder);
        if (fs::is_empty(path, ec) && !ec && fs::remove(path, ec) && *folder == output_dir_) {
            output_dir_.reset();
        }
    }
    std::rethrow_exception(failure);
}

PassResult WorkbookPass::process_xlsx(const std::string& input_file, const std::string& output_file,
                                      const RunSettings& settings) {
    limits_.jobs = settings.jobs;
    placement_ = settings.placement;
    resolution_ = settings.resolution;
    return process_xlsx(input_file, output_file, settings.img_height);
}

std::string finish_message(const PassResult& result) {
    if (result.stopped) {
        return "已停止：已处理 " + std::to_string(result.handled_cells) +
               " 个单元格，其余单元格保持原样";
    }
    if (result.total_cells == 0) {
        return std::string(NO_LINKS_HINT);
    }
    return "任务完成";
}

RunOutcome run_pass(const std::function<std::string()>& pass) {
    RunOutcome outcome;
    try {
        outcome.output_dir = pass();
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
