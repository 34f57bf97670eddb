// Responsiveness diagnostic: runs N picture links (default 300) through the main window against
// a loopback server and prints the longest stall of the GUI thread's event loop during the run.
// Goal: no stall above 50 ms. Offscreen unless QT_QPA_PLATFORM says otherwise.
//   bench_gui_responsiveness [links] [picture side in pixels]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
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

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int links = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const int side = argc > 2 ? std::max(8, std::atoi(argv[2])) : 800;

    app::set_high_dpi_attributes();
    core::init_log();
    QApplication application(argc, argv);
    app::set_application_font();

    const test::ProgramFolder folder(true, false);  // acceptance on record, no icons
    // The web: one picture per link, each a real PNG.
    testhttp::TestServer server;
    std::vector<xlsx_fixtures::CellSpec> cells{xlsx_fixtures::text(1, 1, "图片")};
    for (int i = 0; i < links; ++i) {
        const std::string path = "/p" + std::to_string(i) + ".png";
        server.add_file_route(path, "image/png", xlsx_fixtures::make_png(side, side * 3 / 4));
        cells.push_back(
            xlsx_fixtures::text(static_cast<std::uint32_t>(i + 2), 1, server.url(path)));
    }
    const QString workbook = folder.dir.filePath("links.xlsx");
    xlsx_fixtures::write_workbook(workbook.toStdString(), {{"Sheet1", cells}});
    const QString out = folder.dir.filePath("out");
    QDir().mkpath(out);

    ExcelImageApp window;
    const test::WindowUi ui(window);
    window.open_file_dialog = [&](const QString&, const QString&) { return workbook; };
    window.folder_dialog = [&](const QString&) { return out; };
    window.select_file();
    window.select_output_dir();
    window.resize(660, 820);
    window.show();
    QApplication::processEvents();

    // A 1 ms precise timer: the gap between two of its ticks is how long the loop was away.
    std::vector<double> gaps;
    gaps.reserve(1 << 16);
    QElapsedTimer clock;
    QElapsedTimer run_clock;
    double run_seconds = 0;
    bool measuring = false;
    double last_tick = -1;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!measuring) return;
        const double now = clock.nsecsElapsed() / 1e6;
        if (last_tick >= 0) gaps.push_back(now - last_tick);
        last_tick = now;
        // The completion dialog ends the measured part; answer it and stop.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            measuring = false;
            run_seconds = run_clock.elapsed() / 1000.0;
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == QStringLiteral("取消")) b->click();
            }
            QTimer::singleShot(0, &application, &QApplication::quit);
        }
    });

    clock.start();
    run_clock.start();
    measuring = true;
    ticker.start();
    window.start_process();
    application.exec();
    ticker.stop();

    if (gaps.empty()) {
        std::printf("no measurement\n");
        return 1;
    }
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const double longest = sorted.back();
    const double p99 = sorted[static_cast<size_t>(0.99 * (sorted.size() - 1))];
    const double p50 = sorted[sorted.size() / 2];
    const long over =
        std::count_if(sorted.begin(), sorted.end(), [](double g) { return g > GOAL_MS; });

    std::printf("gui responsiveness: %d links (%dx%d PNG), run %.2f s, %zu event-loop ticks\n",
                links, side, side * 3 / 4, run_seconds, gaps.size());
    std::printf("  status at the end: %s / %s / %s\n", qPrintable(ui.success_count_label->text()),
                qPrintable(ui.failed_count_label->text()),
                qPrintable(ui.total_count_label->text()));
    std::printf("  run log: %d lines\n", ui.result_text->document()->blockCount());
    std::printf(
        "  event-loop gap: median %.2f ms, p99 %.2f ms, longest %.2f ms; gaps over %.0f ms: %ld\n",
        p50, p99, longest, GOAL_MS, over);
    std::printf("  longest stall / goal (%.0f ms): %.2f  -> %s\n", GOAL_MS, longest / GOAL_MS,
                longest <= GOAL_MS ? "goal met" : "goal MISSED");
    std::fflush(stdout);
    return 0;
}
