// Real runs through the window against the loopback server: the run log, the status labels,
// the end-of-run dialogs, and closing the window during a run (in a child process:
// `<self> --child close-during-run <program folder> <workbook> <output folder>`).
#include <QDesktopServices>
#include <QDirIterator>
#include <QProcess>
#include <QtTest>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/excel_image_app.h"
#include "app/startup.h"
#include "gui_helpers.h"
#include "record/disclaimer_record.h"
#include "test_http_server.h"
#include "xlsx/cell_pictures.h"
#include "xlsx/fixtures.h"

using namespace std::chrono_literals;

// Stands in for the desktop's file manager: while an instance lives, QDesktopServices::openUrl
// hands file URLs to the slot `open`, which only records them, so a test can count and inspect
// what would have been opened.
class FolderCatcher : public QObject {
    Q_OBJECT
  public:
    // The handler is looked up by the slot's name at run time, so renaming `open` alone would
    // compile and yet catch nothing.
    FolderCatcher() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~FolderCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> urls;
  public slots:
    void open(const QUrl& url) { urls.append(url); }
};

namespace {

// Used as the window's prepare_worker hook. It starts from the worker's own configuration and
// replaces only the two timeouts, so the other fetch settings stay as they were.
void short_timeouts(processing::ProcessThread& worker) {
    fetch::FetchConfig config = worker.fetch_config();
    config.head = {1s, 2s};
    config.get = {1s, 2s};
    worker.set_fetch_config(config);
}

// Waits (turning the event loop) until the window is idle again.
bool wait_idle(ExcelImageApp& w, int ms = 60000) {
    const test::WindowUi ui(w);
    // Start stays disabled while the end-of-run dialog is open, so idle also means that the dialog
    // has been answered. The timers of when_modal fire during this wait; if the time runs out, the
    // result is false.
    return QTest::qWaitFor([&] { return ui.start_btn->isEnabled() && !w.run_active(); }, ms);
}

// Row 2: a picture; row 3: a download that fails; row 4: a picture that is damaged after its
// signature; both failures count. Row 5: a picture behind a hyperlink.
void write_links_workbook(const QString& path, testhttp::TestServer& server) {
    using namespace xlsx_fixtures;
    // Row 1 is plain text and counts as no link, which leaves four: two that succeed and two that
    // fail. The cell in row 5 shows "b" and carries the address only in its hyperlink.
    write_workbook(path.toStdString(),
                   {{"Sheet1",
                     {text(1, 1, "图片"), text(2, 1, server.url("/a.png")),
                      text(3, 1, server.url("/gone.png")), text(4, 1, server.url("/damaged.png")),
                      link(5, 1, server.url("/b.png"), "b")}}});
}

// The child side of AppCloseDuringRunEndsProcess. It starts a run, closes the window twice and
// prints what it sees for the parent to compare. Exit code 2 means missing arguments and 4 that
// the event loop returned; the parent accepts only 0, which has to come from run_event_loop ending
// the process.
int child_close_during_run(int argc, char** argv) {
    if (argc < 6) {
        return 2;
    }
    // Qt reads the high-DPI attributes when the application object is made, so this has to come
    // first.
    app::set_high_dpi_attributes();
    QApplication application(argc, argv);
    set_program_folder(argv[3]);
    ExcelImageApp window;
    const QString workbook = QString::fromLocal8Bit(argv[4]);
    const QString out = QString::fromLocal8Bit(argv[5]);
    // The hook returns a reference, so `workbook`, like `out` below, must live as long as the
    // window can ask for it and not be a temporary.
    window.open_file_dialog = [&](const QString&, const QString&) -> const QString& {
        return workbook;
    };
    window.folder_dialog = [&](const QString&) -> const QString& { return out; };
    window.select_file();
    window.select_output_dir();
    window.show();
    window.start_process();
    // Once the stalled downloads are in flight (they start as soon as the walk meets their cells;
    // their own lines wait for their turn): close and answer "取消", which keeps the window and
    // the run; then close and answer "直接退出".
    auto answer = [](const QString& button) {
        // Set up before each close(), because the close question blocks in its own event loop and
        // only a timer can answer it from there. On a timeout the widget is null, the cast gives
        // null and nothing is clicked.
        test::when_modal([button](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box) {
                return;
            }
            // The question says what quitting keeps and what it does not write.
            const bool asks = box->text() == "正在处理中，确定要退出吗？" &&
                              box->informativeText().contains("不会生成处理完成的Excel文件") &&
                              box->buttons().size() == 3 &&
                              test::button_with_text(box, "停止并保存已完成的部分") &&
                              test::button_with_text(box, "直接退出") &&
                              test::button_with_text(box, "取消");
            std::printf("ASKED %s\n", asks ? "OK" : qPrintable(box->text()));
            test::button_with_text(box, button)->click();
        });
    };
    bool closing = false;
    // With `window` as the context object the lambda runs in the window's thread, whichever thread
    // emits the signal, so it may touch widgets.
    QObject::connect(window.current_worker(), &processing::ProcessThread::progress_signal, &window,
                     [&](const QString& line) {
                         if (!line.startsWith("\n开始处理工作表") || closing) {
                             return;
                         }
                         closing = true;
                         // The delay gives the downloads time to be requested, so that the close
                         // meets them in flight; the parent later counts three GETs.
                         QTimer::singleShot(200, &window, [&] {
                             answer("取消");
                             window.close();
                             std::printf("AFTER 取消 visible=%d running=%d\n",
                                         window.isVisible() ? 1 : 0, window.run_active() ? 1 : 0);
                             answer("直接退出");
                             window.close();
                         });
                     });
    const int status = app::run_event_loop(application, window);
    std::printf("EVENT LOOP RETURNED %d\n", status);
    return 4;  // run_event_loop must have ended the process: the run was still active
}

}  // namespace

// The slots make their ProgramFolder first, so the acceptance record and the icons are in place
// before a window exists, here or in the child. Locals are destroyed in reverse order, so a window
// goes before the server and the folders it uses.
class RunTests : public QObject {
    Q_OBJECT
  private slots:
    void AppRealRuns() {
        test::ProgramFolder folder;
        testhttp::TestServer server;
        server.add_file_route("/a.png", "image/png", xlsx_fixtures::make_png(40, 30));
        server.add_file_route("/b.png", "image/png", xlsx_fixtures::make_png(60, 20));
        // A PNG starts with 8 bytes of signature and a 25-byte IHDR chunk, 33 in all, so 40 bytes
        // stop 7 bytes into the next chunk: it looks like a PNG but cannot be decoded whole.
        server.add_file_route("/damaged.png", "image/png",
                              xlsx_fixtures::make_png(50, 50).substr(0, 40));
        QTemporaryDir work;
        const QString workbook = work.filePath("links.xlsx");
        write_links_workbook(workbook, server);
        const QString out = work.filePath("导出");
        QDir().mkpath(out);

        ExcelImageApp w;

        const test::WindowUi ui(w);
        FolderCatcher catcher;
        w.prepare_worker = short_timeouts;
        w.open_file_dialog = [&](const QString&, const QString&) -> const QString& {
            return workbook;
        };
        w.folder_dialog = [&](const QString&) -> const QString& { return out; };
        w.select_file();
        w.select_output_dir();
        ui.height_combo->setCurrentText("200");
        w.show();

        // --- First run, answered "取消".
        w.update_progress("from before");
        // The dialog's answer runs while the window is still finishing the run, so it copies what
        // the widgets show at that moment into these locals, to be checked after the wait. A
        // QVERIFY inside it leaves only the lambda, not the test function.
        QStringList labels_at_dialog;
        QString log_at_dialog;
        bool bar_hidden_at_dialog = false;
        test::when_modal([&](QWidget* modal) {
            labels_at_dialog = ui.status_labels();
            log_at_dialog = ui.result_text->toPlainText();
            bar_hidden_at_dialog = ui.progress_bar->isHidden();
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box && box->windowTitle() == "处理完成");
            QVERIFY(!ui.start_btn->isEnabled());
            test::button_with_text(box, "取消")->click();
        });
        QTest::mouseClick(ui.start_btn, Qt::LeftButton);
        // These checks come before the wait, so they see what Start itself sets up: an emptied
        // log, although a line was put there above, and the labels in their initial wording.
        QVERIFY(ui.result_text->toPlainText().isEmpty());
        QCOMPARE(ui.status_label->text(), QString("处理中..."));
        QVERIFY(!ui.start_btn->isEnabled());
        // Only Start waits for the run: a new height or placement is for the next run.
        QVERIFY(ui.height_combo->isEnabled() && ui.placement_combo->isEnabled());
        QVERIFY(!ui.resolution_combo->isEnabled());
        QVERIFY(ui.progress_bar->isVisible());
        const processing::ProcessThread* first = w.current_worker();
        QVERIFY(first);
        // Members not named here take their defaults, so the equality also shows that the window
        // changed no other setting.
        QVERIFY(
            first->settings() ==
            (processing::RunSettings{.img_height = 200, .placement = xlsx::Placement::Floating}));
        QCOMPARE(first->input_file(), workbook);
        QCOMPARE(first->output_file(), out);
        QTest::mouseClick(ui.start_btn, Qt::LeftButton);  // a second click meets a disabled button
        QCOMPARE(w.current_worker(), first);
        QCOMPARE(ui.status_labels(),
                 (QStringList{"当前处理Excel行数: 0", "当前Sheet名称: 无", "下载图片成功数量: 0",
                              "下载图片失败数量: 0", "共计处理图片链接: 0"}));
        QVERIFY(wait_idle(w));
        QVERIFY(!log_at_dialog.isEmpty());
        // The last report came with the picture of row 5, after the failures of rows 3 and 4.
        const QStringList first_labels = {"当前处理行数: 5/5", "当前Sheet名称: Sheet1",
                                          "成功数量: 2", "失败数量: 2", "共计: 4"};
        // Rows 2 and 5 succeed, rows 3 and 4 fail, and 2 + 2 gives the 4 links. The 5 of 5 counts
        // sheet rows, with the heading in row 1 included.
        QCOMPARE(labels_at_dialog, first_labels);
        QVERIFY(bar_hidden_at_dialog);
        QCOMPARE(ui.progress_bar->text(), QString("5/5"));
        QCOMPARE(ui.status_label->text(), QString("处理完成!"));
        // Answering "取消" opens no folder, so the first entry can come only from the second run.
        QVERIFY(catcher.urls.isEmpty());
        const QStringList lines = ui.result_text->toPlainText().split('\n');
        QVERIFY(!lines.contains("from before"));
        QVERIFY(lines.size() > 8);
        QCOMPARE(lines.mid(lines.size() - 2), (QStringList{"", "✅ 处理完成!"}));
        // Matches a time such as "[12:34:56] " at the start of a line. The two closing lines have
        // none, which is why stamps are counted and not demanded of every line.
        static const QRegularExpression stamp(R"(^\[\d\d:\d\d:\d\d\] )");
        int stamped = 0;
        for (const QString& line : lines) {
            stamped += stamp.match(line).hasMatch() ? 1 : 0;
        }
        QVERIFY(stamped >= 8);
        QVERIFY(lines.first().startsWith("[") &&
                lines.first().contains("开始处理Excel文件: " + workbook));
        QVERIFY(ui.result_text->toPlainText().contains("gone.png"));

        // --- Second run, with the pictures in their cells in WPS's form, answered "打开": the
        // labels keep the first run's values until its first report, and the job folder is
        // opened.
        ui.placement_combo->setCurrentIndex(2);
        // The placement has to be changed first: under the floating placement of the first run the
        // resolution box was disabled.
        QVERIFY(ui.resolution_combo->isEnabled());
        ui.resolution_combo->setCurrentIndex(3);
        QStringList labels_at_start;
        QString job_folder;
        test::when_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            test::button_with_text(box, "打开")->click();
        });
        QTest::mouseClick(ui.start_btn, Qt::LeftButton);
        labels_at_start = ui.status_labels();
        QCOMPARE(labels_at_start, first_labels);
        QVERIFY(ui.result_text->toPlainText().isEmpty());
        QVERIFY(w.current_worker() != nullptr);
        QVERIFY(w.current_worker()->settings().resolution == imaging::Resolution::Email);
        QVERIFY(wait_idle(w));
        QCOMPARE(catcher.urls.size(), 1);
        job_folder = catcher.urls[0].toLocalFile();
        QVERIFY(QFileInfo(job_folder).isDir());
        QCOMPARE(QFileInfo(job_folder).dir().absolutePath(), QDir(out).absolutePath());
        QVERIFY(QDir(job_folder).exists("原图") && QDir(job_folder).exists("压缩后图片"));
        // Within one second both runs share the job folder: the newest result is this run's.
        const QStringList results =
            QDir(job_folder).entryList({"*_处理完成_*.xlsx"}, QDir::Files, QDir::Time);
        QVERIFY(!results.isEmpty());
        // Reads the saved workbook back: only the pictures of rows 2 and 5 are in it, since the
        // other two links gave none.
        const auto in_cells = xlsx_fixtures::resolve_cell_pictures(
            QDir(job_folder).filePath(results[0]).toStdString());
        QVERIFY(in_cells.problems.empty());
        QCOMPARE(in_cells.pictures.size(), std::size_t{2});
        for (const auto& picture : in_cells.pictures) {
            QCOMPARE(picture.form, std::string("wps"));
        }
        QVERIFY(ui.result_text->toPlainText().contains("图片分辨率: 电子邮件（96 ppi）"));

        // --- A failed run: the reason in the dialog and after "❌ 处理失败: " in the run log, which
        // says "处理失败" once.
        const QString broken = work.filePath("broken.xlsx");
        {
            std::ofstream f(broken.toStdString(), std::ios::binary);
            // An xlsx file is a zip archive, so plain text under that extension cannot be opened
            // as a workbook and the run fails.
            f << "this is no zip archive";
        }
        w.open_file_dialog = [&](const QString&, const QString&) -> const QString& {
            return broken;
        };
        w.select_file();
        QString dialog_text;
        test::when_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box && box->windowTitle() == "处理失败");
            dialog_text = box->text();
            box->buttons().first()->click();
        });
        QTest::mouseClick(ui.start_btn, Qt::LeftButton);
        QVERIFY(wait_idle(w));
        QCOMPARE(ui.status_label->text(), QString("处理失败"));
        QVERIFY(dialog_text.startsWith("处理过程中出现错误：\n"));
        // What follows the fixed first line is the bare reason. It must hold no "处理失败" of its own,
        // because the log puts that in front and would say it twice.
        const QString message = dialog_text.mid(QString("处理过程中出现错误：\n").size());
        QVERIFY(!message.isEmpty());
        QVERIFY(!message.contains("处理失败"));
        QVERIFY(ui.result_text->toPlainText().endsWith("\n\n❌ 处理失败: " + message));
        QVERIFY(ui.progress_bar->isHidden());
        QCOMPARE(catcher.urls.size(), 1);
        QCOMPARE(ui.status_labels(), first_labels);  // no picture placed: unchanged
    }

    // Stop during a run: Stop is usable only then; the run ends soon, keeps the pictures placed
    // and saves them; the window, its log and its dialog say it stopped. Through the close
    // question, "停止并保存已完成的部分" does the same and then closes the window, with no dialog
    // between.
    void AppStopKeepsWhatIsDone() {
        test::ProgramFolder folder;
        testhttp::TestServer server;
        server.add_file_route("/a.png", "image/png", xlsx_fixtures::make_png(40, 30));
        testhttp::Reply stalled;
        stalled.headers = {{"Content-Type", "image/png"}};
        stalled.body = xlsx_fixtures::make_png(10, 10);
        // Longer than any single wait in this test, so no stalled picture can arrive while the
        // test waits for the run to stop.
        stalled.delay_before_head = 60s;
        server.add_route("/slow.png", stalled);
        QTemporaryDir work;
        const QString workbook = work.filePath("stop.xlsx");
        std::vector<xlsx_fixtures::CellSpec> cells = {
            xlsx_fixtures::text(1, 1, server.url("/a.png?n=1")),
            xlsx_fixtures::text(2, 1, server.url("/a.png?n=2"))};
        for (std::uint32_t row = 3; row <= 8; ++row) {
            cells.push_back(
                xlsx_fixtures::text(row, 1, server.url("/slow.png?n=" + std::to_string(row))));
        }
        xlsx_fixtures::write_workbook(workbook.toStdString(), {{"Sheet1", cells}});
        const QString out = work.filePath("out");
        QDir().mkpath(out);

        for (const bool through_close : {false, true}) {
            ExcelImageApp w;
            const test::WindowUi ui(w);
            w.open_file_dialog = [&](const QString&, const QString&) -> const QString& {
                return workbook;
            };
            w.folder_dialog = [&](const QString&) -> const QString& { return out; };
            w.select_file();
            w.select_output_dir();
            w.show();
            QVERIFY(!ui.stop_btn->isEnabled());
            QString title, text;
            int dialogs = 0;
            if (through_close) {
                test::when_modal([&](QWidget* modal) {
                    auto* box = qobject_cast<QMessageBox*>(modal);
                    ++dialogs;
                    test::button_with_text(box, "停止并保存已完成的部分")->click();
                });
            } else {
                test::when_modal([&](QWidget* modal) {
                    auto* box = qobject_cast<QMessageBox*>(modal);
                    ++dialogs;
                    title = box->windowTitle();
                    text = box->text();
                    test::button_with_text(box, "取消")->click();
                });
            }
            w.start_process();
            QVERIFY(ui.stop_btn->isEnabled());
            // Both good pictures must be counted before stopping, or the numbers in the texts
            // below would depend on timing.
            QVERIFY(QTest::qWaitFor([&] { return ui.success_count_label->text() == "成功数量: 2"; },
                                    20000));
            QVERIFY(QTest::qWaitFor([&] { return server.count("/slow.png", "GET") >= 1; }, 20000));
            // Each wait below ends long before the stalls do.
            if (through_close) {
                w.close();
                // The window does not go at once: it stays until the stopped run has saved its
                // result, and then closes by itself.
                QVERIFY(QTest::qWaitFor([&] { return !w.isVisible(); }, 20000));
                QCOMPARE(dialogs, 1);  // the question only
                // The window is only hidden, not destroyed: `w` is a local, so its widgets can
                // still be read.
                QCOMPARE(ui.status_label->text(), QString("已停止"));
            } else {
                QTest::mouseClick(ui.stop_btn, Qt::LeftButton);
                QVERIFY(!ui.stop_btn->isEnabled());
                QVERIFY(wait_idle(w, 20000));
                QCOMPARE(title, QString("已停止"));
                // Rows 1 and 2 are the 2 cells. The six stalled rows, 3 to 8, count neither as
                // failed nor as skipped.
                QCOMPARE(text, QString("已停止：已处理 2 个单元格，其余单元格保持原样\n"
                                       "成功 2 张，失败 0 张，跳过 0 个"));
                QCOMPARE(ui.status_label->text(), QString("已停止"));
                QVERIFY(ui.result_text->toPlainText().endsWith(
                    "\n\n已停止：已处理 2 个单元格，其余单元格保持原样"));
            }
            QVERIFY(!w.run_active());
            // The result holds the two pictures; the stalled cells keep their links.
            QDirIterator results(out, {"*_处理完成_*.xlsx"}, QDir::Files,
                                 QDirIterator::Subdirectories);
            QStringList found;
            while (results.hasNext()) {
                found << results.next();
            }
            QCOMPARE(found.size(), 1);
            // Emptied and made again so that the second pass finds only its own result.
            QDir(out).removeRecursively();
            QDir().mkpath(out);
        }
    }

    // Quitting during a run ends the whole process, which would take the test program with it, so
    // it happens in a child started from this same executable.
    void AppCloseDuringRunEndsProcess() {
        test::ProgramFolder folder;
        testhttp::TestServer server;
        testhttp::Reply stalled;
        stalled.headers = {{"Content-Type", "image/png"}};
        stalled.body = xlsx_fixtures::make_png(10, 10);
        stalled.delay_before_head = 60s;
        // Gives the route a second reply for HEAD, with the content type but not the 60-second
        // delay, so that it is the GETs that stall.
        server.add_route("/slow.png",
                         testhttp::Route{stalled, [] {
                                             testhttp::Reply head;
                                             head.headers = {{"Content-Type", "image/png"}};
                                             return head;
                                         }()});
        QTemporaryDir work;
        const QString workbook = work.filePath("slow.xlsx");
        xlsx_fixtures::write_workbook(workbook.toStdString(),
                                      {{"Sheet1",
                                        {xlsx_fixtures::text(1, 1, server.url("/slow.png?n=1")),
                                         xlsx_fixtures::text(2, 1, server.url("/slow.png?n=2")),
                                         xlsx_fixtures::text(3, 1, server.url("/slow.png?n=3"))}}});
        const std::string before = [&] {
            std::ifstream in(workbook.toStdString(), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }();
        const QString out = work.filePath("out");

        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {"--child", "close-during-run", folder.path(), workbook, out});
        // Less than the 60 seconds of the stall, so a child that waited for its downloads before
        // quitting would fail here.
        QVERIFY(child.waitForFinished(40000));
        const QByteArray err = child.readAllStandardError();
        const QByteArray stdout_text = child.readAllStandardOutput();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, (stdout_text + err).constData());
        QVERIFY2(stdout_text.startsWith("ASKED OK\nAFTER 取消 visible=1 running=1\nASKED OK\n"),
                 stdout_text.constData());
        QVERIFY(!stdout_text.contains("EVENT LOOP RETURNED"));
        // Qt prints this when a QThread object is destroyed while its thread still runs, which
        // must not happen on the way out.
        QVERIFY(!err.contains("QThread: Destroyed"));
        // It really was in the middle of the downloads, side by side.
        QVERIFY(server.count("/slow.png", "GET") == 3);
        // The job folder keeps what was written and nothing lies beside it; the input is
        // untouched.
        QCOMPARE(
            QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            (QStringList{"out", "slow.xlsx"}));
        const QStringList jobs =
            QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QCOMPARE(jobs.size(), 1);
        const QDir job(QDir(out).filePath(jobs[0]));
        QVERIFY(job.exists("原图"));
        // Quitting outright writes no workbook, so neither a result nor a temporary file may
        // remain beside the pictures, hidden ones included.
        QVERIFY(job.entryList({"*.xlsx", "*.tmp"}, QDir::Files | QDir::Hidden).isEmpty());
        std::ifstream in(workbook.toStdString(), std::ios::binary);
        QVERIFY(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) ==
                before);
    }
};

// Written out instead of using QTEST_MAIN, because the child branch must come before a
// QApplication exists: the child sets its attributes first and then makes its own.
int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0 &&
        std::strcmp(argv[2], "close-during-run") == 0) {
        return child_close_during_run(argc, argv);
    }
    QApplication application(argc, argv);
    RunTests tests;
    return QTest::qExec(&tests, argc, argv);
}
#include "run_tests.moc"
