// Responsiveness diagnostic: runs picture links through the main window against a loopback server
// while a CPU hog keeps every core busy, and prints the longest stall of the GUI thread's event
// loop during each run with its ratio to the goal (no stall above 50 ms). Offscreen unless
// QT_QPA_PLATFORM says otherwise.
//   bench_gui_responsiveness [--no-hog] [links ...] [--side pixels]
// Default: 300 and 3000 links of 800x600 pictures, the window's default jobs.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/excel_image_app.h"
#include "app/startup.h"
#include "core/log.h"
#include "gui_helpers.h"
#include "record/disclaimer_record.h"
#include "test_http_server.h"
#include "xlsx/fixtures.h"

namespace {

constexpr double GOAL_MS = 50.0;
// The hog ends by itself after this long, whatever happens to the bench.
constexpr auto HOG_LIMIT = std::chrono::minutes(10);

// One spinning thread per core, as "other work running" beside the window.
class CpuHog {
  public:
    CpuHog() {
        // hardware_concurrency may return 0 when the number is unknown; one thread is started
        // then.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const auto until = std::chrono::steady_clock::now() + HOG_LIMIT;
        for (unsigned i = 0; i < cores; ++i) {
            // The threads hold `this`, so the hog must stay at one address until they are joined.
            // The deadline is copied, the same for all of them.
            threads_.emplace_back([this, until] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed) &&
                       std::chrono::steady_clock::now() < until) {
                    // A block of 100,000 steps between checks keeps the clock reads a small part
                    // of the load and still notices a stop quickly. `volatile` keeps the compiler
                    // from dropping the sum.
                    for (int k = 0; k < 100000; ++k) x = x + static_cast<std::uint64_t>(k);
                }
            });
        }
    }
    ~CpuHog() {
        // The flag has to be set before the joins, which would otherwise wait for HOG_LIMIT to run
        // out.
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }
    std::size_t threads() const { return threads_.size(); }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Times every event the GUI thread handles, so that the longest stall can be named.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        // Events of other threads pass through untimed, because the depth and the longest values
        // are plain fields without a lock.
        if (QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
        // Type and class name are read before delivery, since handling may delete the receiver.
        const int type = event->type();
        const char* name = receiver->metaObject()->className();
        ++depth_;
        QElapsedTimer timer;
        timer.start();
        const bool result = QApplication::notify(receiver, event);
        const double ms = timer.nsecsElapsed() / 1e6;
        --depth_;
        // Only the outermost event is recorded. One that takes 12 ms, 5 of them in an event sent
        // from inside it, counts once as 12 ms.
        if (depth_ == 0 && ms > longest_ms) {
            longest_ms = ms;
            longest_type = type;
            longest_receiver = name;
        }
        return result;
    }
    // One application serves all the runs, so run_window clears the record before each.
    void reset() {
        longest_ms = 0;
        longest_type = 0;
        longest_receiver.clear();
    }
    double longest_ms = 0;
    int longest_type = 0;
    std::string longest_receiver;

  private:
    int depth_ = 0;
};

// The gap values are in milliseconds and stay 0 if no gap was recorded; `over` counts the gaps
// above GOAL_MS.
struct Figures {
    double longest = 0;
    double p99 = 0;
    double median = 0;
    long over = 0;
    std::size_t ticks = 0;
    double seconds = 0;
    int log_lines = 0;
    QString counts;
    double longest_event_ms = 0;
    std::string longest_event;
};

Figures run_window(int links, int side, const QDir& work, TimedApplication& application) {
    testhttp::TestServer server;
    const std::string picture = xlsx_fixtures::make_png(side, side * 3 / 4);
    std::vector<xlsx_fixtures::CellSpec> cells{xlsx_fixtures::text(1, 1, "图片")};
    // Row 1 holds the heading, so link i lands in row i + 2: 300 links fill rows 2 to 301. The
    // links share one picture, but each has a route of its own.
    for (int i = 0; i < links; ++i) {
        const std::string path = "/p" + std::to_string(i) + ".png";
        server.add_file_route(path, "image/png", picture);
        cells.push_back(
            xlsx_fixtures::text(static_cast<std::uint32_t>(i + 2), 1, server.url(path)));
    }
    const QString workbook = work.filePath(QString("links_%1.xlsx").arg(links));
    xlsx_fixtures::write_workbook(workbook.toStdString(), {{"Sheet1", cells}});
    const QString out = work.filePath(QString("out_%1").arg(links));
    QDir().mkpath(out);

    ExcelImageApp window;
    const test::WindowUi ui(window);
    // Both dialogs are replaced before select_file and select_output_dir are called, so the paths
    // come from here and nobody has to answer. The lambdas refer to locals declared before the
    // window, which therefore outlive it.
    window.open_file_dialog = [&](const QString&, const QString&) { return workbook; };
    window.folder_dialog = [&](const QString&) { return out; };
    window.select_file();
    window.select_output_dir();
    window.resize(660, 820);
    window.show();
    // Lets the events queued by showing the window run now, ahead of the measured part.
    QApplication::processEvents();

    // A 1 ms precise timer: the gap between two of its ticks is how long the loop was away.
    std::vector<double> gaps;
    // Room for 262,144 gaps, over four minutes at one tick per millisecond, so that growing the
    // list does not itself hold up the GUI thread.
    gaps.reserve(1 << 18);
    QElapsedTimer clock;
    Figures figures;
    bool measuring = false;
    double last_tick = -1;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    // Ticks at 10 ms and 73 ms give a gap of 63 ms, which counts as over the goal. The first tick
    // only sets the mark. The timer keeps firing inside a modal dialog's own event loop, which is
    // how this slot gets to see the completion dialog.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!measuring) return;
        const double now = clock.nsecsElapsed() / 1e6;
        if (last_tick >= 0) gaps.push_back(now - last_tick);
        last_tick = now;
        // The completion dialog ends the measured part; answer it and stop.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // Cleared before the click, so that later ticks return at once and neither add gaps
            // nor answer the dialog again.
            measuring = false;
            figures.seconds = clock.elapsed() / 1000.0;
            for (QAbstractButton* b : box->buttons()) {
                // The button is found by its label, so this text must match the dialog's.
                if (b->text() == QStringLiteral("取消")) b->click();
            }
            // Queued instead of called directly, so that this slot returns before the application
            // is told to quit.
            QTimer::singleShot(0, &application, &QApplication::quit);
        }
    });

    // The record is cleared only now, which leaves out the events of building and showing the
    // window. The clock must run before the first tick reads it, and starting it ahead of
    // start_process puts that call into the run time.
    application.reset();
    clock.start();
    measuring = true;
    ticker.start();
    window.start_process();
    // Returns once the slot above has seen the completion dialog and queued the quit.
    application.exec();
    ticker.stop();

    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) {
        figures.longest = gaps.back();
        // The index is cut down to a whole number: with 1000 gaps, 0.99 * 999 = 989.01 picks
        // element 989 of the sorted list.
        figures.p99 = gaps[static_cast<size_t>(0.99 * (gaps.size() - 1))];
        figures.median = gaps[gaps.size() / 2];
        figures.over =
            std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > GOAL_MS; });
    }
    figures.ticks = gaps.size();
    figures.longest_event_ms = application.longest_ms;
    figures.longest_event =
        "type " + std::to_string(application.longest_type) + " to " + application.longest_receiver;
    figures.log_lines = ui.result_text->document()->blockCount();
    figures.counts = ui.success_count_label->text() + " / " + ui.failed_count_label->text() +
                     " / " + ui.total_count_label->text();
    return figures;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The platform is chosen while QApplication is constructed, so this has to come first.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    bool hog = true;
    int side = 800;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-hog") == 0) {
            hog = false;
        } else if (std::strcmp(argv[i], "--side") == 0 && i + 1 < argc) {
            // The value after --side is consumed here, so it is not taken for a number of links.
            // The floor of 8 leaves a picture height of at least 6.
            side = std::max(8, std::atoi(argv[++i]));
        } else if (std::atoi(argv[i]) > 0) {
            sizes.push_back(std::atoi(argv[i]));
        }
    }
    if (sizes.empty()) sizes = {300, 3000};

    // Qt wants high-DPI attributes set before the application object exists, while the font needs
    // that object.
    app::set_high_dpi_attributes();
    core::init_log();
    TimedApplication application(argc, argv);
    app::set_application_font();
    const test::ProgramFolder folder(true, false);  // acceptance on record, no icons

    std::vector<std::pair<int, Figures>> results;
    {
        // The block bounds the hog's life: it runs through every size and is stopped and joined at
        // the closing brace. emplace builds it in place, as its threads keep a pointer to it.
        std::optional<CpuHog> hogs;
        if (hog) hogs.emplace();
        std::printf("gui responsiveness: %s\n",
                    hog ? qPrintable(QString("a CPU hog on each of %1 cores beside the window")
                                         .arg(hogs->threads()))
                        : "no other work");
        std::fflush(stdout);
        for (const int links : sizes) {
            results.emplace_back(links, run_window(links, side, folder.dir.path(), application));
            const Figures& f = results.back().second;
            std::printf("  %5d links (%dx%d PNG): run %.2f s, %zu ticks, run log %d lines, %s\n",
                        links, side, side * 3 / 4, f.seconds, f.ticks, f.log_lines,
                        qPrintable(f.counts));
            std::printf(
                "         event-loop gap: median %.2f ms, p99 %.2f ms, longest %.2f ms; over %.0f "
                "ms: %ld\n",
                f.median, f.p99, f.longest, GOAL_MS, f.over);
            std::printf("         longest event handled: %.2f ms (%s)\n", f.longest_event_ms,
                        f.longest_event.c_str());
            // A longest gap of 62.5 ms prints 1.25 and misses; exactly 50 ms still meets the goal,
            // in line with `over`, which counts only gaps above it.
            std::printf("         longest stall / goal (%.0f ms): %.2f  -> %s\n", GOAL_MS,
                        f.longest / GOAL_MS, f.longest <= GOAL_MS ? "goal met" : "goal MISSED");
            std::fflush(stdout);
        }
    }
    return 0;
}
