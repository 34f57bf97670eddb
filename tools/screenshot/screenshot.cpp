// Pictures of the program for the README:
//   veltrano-screenshot [out.png]               the main window after a real run in which some
//                                               downloads fail (default: docs/screenshot.png)
//   veltrano-screenshot --disclaimer [out.png]  the disclaimer on the whole screen
//                                               (default: docs/disclaimer.png)
//   veltrano-screenshot --placement excel|wps out.png
//                                               the main window with that in-cell placement
//                                               chosen and its note under it
//   veltrano-screenshot --on-screen out.png     the main window after that run at the size and
//                                               place it opens with, on the whole screen
//   veltrano-screenshot --file-dialog out.png   the window's "选择Excel文件" dialog, opened in
//                                               the folder used last time
//   veltrano-screenshot --trust folder [prefix] three pictures into the folder: a run with
//                                               failures and passed-over links (run-log.png),
//                                               its finish dialog (finish-dialog.png) and a run
//                                               stopped with 停止 (stopped.png), each name
//                                               after `prefix`
// scripts/screenshots.sh takes the on-screen pictures on virtual screens of common sizes and
// scales.
// With a display (DISPLAY set, e.g. under Xvfb) the windows are real X windows and the picture
// is read back from the screen; without one they are drawn offscreen. The run downloads from a
// loopback server of its own; everything it writes stays in a temporary folder.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/disclaimer_dialog.h"
#include "app/excel_image_app.h"
#include "app/startup.h"
#include "core/log.h"
#include "record/disclaimer_record.h"
#include "test_http_server.h"
#include "xlsx/fixtures.h"

namespace {

bool on_a_display() { return QGuiApplication::platformName() != QLatin1String("offscreen"); }

// Lets the window system draw what was just shown or changed.
void settle(int ms = 500) {
    QTimer timer;
    timer.setSingleShot(true);
    QEventLoop loop;
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(ms);
    loop.exec();
}

// The widget's window as it stands on the screen (read back from the display), or drawn
// offscreen.
QPixmap picture_of(QWidget& window) {
    if (!on_a_display()) return window.grab();
    return window.screen()->grabWindow(window.winId());
}

// Calls `answer` with the first modal widget that shows up.
void when_modal(const std::function<void(QWidget*)>& answer) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, answer]() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        answer(modal);
    });
    timer->start(50);
}

// A program folder of its own, holding the icons and (when `accepted`) an acceptance record,
// so the build's own folder is not touched.
void use_program_folder(const QTemporaryDir& folder, bool accepted) {
    if (accepted) {
        QFile record(folder.filePath("disclaimer_config.json"));
        if (record.open(QIODevice::WriteOnly)) record.write(R"({"disclaimer_accepted": true})");
    }
    QDir(folder.path()).mkdir("icons");
    for (const char* name : {"favicon.ico", "tutorial_btn.png"}) {
        QFile::copy(QStringLiteral(VELTRANO_ICONS_DIR "/") + name,
                    folder.filePath(QStringLiteral("icons/") + name));
    }
    set_program_folder(folder.path().toStdString());
}

bool save(const QPixmap& picture, const QString& out) {
    QDir().mkpath(QFileInfo(out).absolutePath());
    if (picture.isNull() || !picture.save(out, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return false;
    }
    std::printf("%s\n", qPrintable(out));
    return true;
}

// The disclaimer as a first start shows it, on the whole screen so that its fit shows.
int disclaimer_picture(const QString& out) {
    QTemporaryDir folder;
    use_program_folder(folder, false);
    DisclaimerDialog dialog;
    QPixmap picture;
    when_modal([&](QWidget*) {
        settle();
        picture = on_a_display() ? dialog.screen()->grabWindow(0) : dialog.grab();
        dialog.done(0);  // no answer: nothing is written
    });
    dialog.exec();
    return save(picture, out) ? 0 : 1;
}

// The main window after a run over six picture links, two of which the server does not have:
// at a fixed size, or where and as large as it opens, with the whole screen around it.
int run_picture(const QString& out, bool on_screen) {
    QTemporaryDir folder;
    use_program_folder(folder, true);

    testhttp::TestServer server;
    const char* const have[] = {"/sku/10288.jpg", "/sku/10291.jpg", "/sku/10305.jpg",
                                "/sku/10317.jpg"};
    for (const char* path : have) {
        server.add_file_route(path, "image/png", xlsx_fixtures::make_png(320, 240));
    }
    using xlsx_fixtures::link;
    using xlsx_fixtures::text;
    QTemporaryDir work;
    const QString workbook = work.filePath(QStringLiteral("2024新品清单.xlsx"));
    xlsx_fixtures::write_workbook(
        std::filesystem::path(workbook.toStdU16String()),
        {{"商品列表",
          {text(1, 1, "货号"), text(1, 2, "图片"), text(2, 1, "10288"),
           text(2, 2, server.url("/sku/10288.jpg")), text(3, 1, "10291"),
           text(3, 2, server.url("/sku/10291.jpg")), text(4, 1, "10296"),
           text(4, 2, server.url("/sku/10296.jpg")), text(5, 1, "10305"),
           link(5, 2, server.url("/sku/10305.jpg"), "10305.jpg"), text(6, 1, "10311"),
           text(6, 2, server.url("/sku/10311.jpg")), text(7, 1, "10317"),
           text(7, 2, server.url("/sku/10317.jpg"))}}});

    ExcelImageApp window;
    window.open_file_dialog = [&](const QString&, const QString&) { return QString(workbook); };
    window.select_file();
    if (on_screen) {
        app::set_initial_size(window);
    } else {
        window.resize(660, 820);
        window.move(40, 20);
    }
    window.show();
    settle();

    bool finished = false;
    when_modal([&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QStringLiteral("取消") ||
                    box->buttonRole(button) == QMessageBox::AcceptRole) {
                    button->click();
                    break;
                }
            }
        }
        finished = true;
    });
    window.start_process();
    while (!finished || window.run_active()) settle(100);
    settle();
    const QPixmap picture =
        on_screen && on_a_display() ? window.screen()->grabWindow(0) : picture_of(window);
    return save(picture, out) ? 0 : 1;
}

// The main window as it opens, with the placement `form` ("excel" or "wps") chosen.
int placement_picture(const QString& form, const QString& out) {
    QTemporaryDir folder;
    use_program_folder(folder, true);
    ExcelImageApp window;
    auto* combo = window.findChild<QComboBox*>(QStringLiteral("placement_combo"));
    if (!combo) return 1;
    combo->setCurrentIndex(combo->findData(form));
    window.resize(660, 820);
    window.move(40, 20);
    window.show();
    settle();
    return save(picture_of(window), out) ? 0 : 1;
}

// The file dialog of "浏览..." as the second start shows it: in the folder the first one left off
// in (kept beside the program), not in the program's own folder.
int file_dialog_picture(const QString& out) {
    QTemporaryDir folder;
    use_program_folder(folder, true);
    QTemporaryDir work;
    const QString tables = work.filePath("工作/2024 商品表格");
    QDir().mkpath(tables);
    for (const char* name :
         {"2024新品清单.xlsx", "春季上新.xlsx", "供应商报价.xlsx", "库存盘点_12月.xlsx"}) {
        const QString path = QDir(tables).filePath(QString::fromUtf8(name));
        xlsx_fixtures::write_workbook(std::filesystem::path(path.toStdU16String()),
                                      {{"商品", {xlsx_fixtures::text(1, 1, "图片")}}});
    }
    save_last_dialog_folder(tables.toStdString());
    ExcelImageApp window;
    window.resize(660, 820);
    window.show();
    settle();
    QPixmap picture;
    when_modal([&](QWidget* dialog) {
        dialog->resize(900, 480);
        settle(1000);  // the folder's list fills in the background
        picture = picture_of(*dialog);
        dialog->close();
    });
    window.findChild<QPushButton*>("file_btn")->click();
    return save(picture, out) ? 0 : 1;
}

// The whole screen with the window (and any dialog over it).
QPixmap screen_of(QWidget& window) {
    return on_a_display() ? window.screen()->grabWindow(0) : window.grab();
}

// A run over links of every kind the window tells apart: pictures, links the server does not
// have, a page, a link in capitals and a cell with two links. Its finish dialog, then the run log
// at its first failure; then a run over links that hang, stopped with 停止 after two pictures.
int trust_pictures(const QString& folder_out, const QString& prefix) {
    QTemporaryDir folder;
    use_program_folder(folder, true);
    testhttp::TestServer server;
    for (const char* path : {"/sku/10288.jpg", "/sku/10291.jpg", "/sku/10305.jpg"}) {
        server.add_file_route(path, "image/png", xlsx_fixtures::make_png(320, 240));
    }
    server.add_file_route("/sku/list.html", "text/html", "<html></html>");
    testhttp::Reply hang;
    hang.headers = {{"Content-Type", "image/png"}};
    hang.body = xlsx_fixtures::make_png(320, 240);
    hang.delay_before_head = std::chrono::seconds(60);
    server.add_route("/slow/item.jpg", hang);
    using xlsx_fixtures::text;
    QTemporaryDir work;
    const QString mixed = work.filePath(QStringLiteral("2024新品清单.xlsx"));
    xlsx_fixtures::write_workbook(
        std::filesystem::path(mixed.toStdU16String()),
        {{"商品列表",
          {text(1, 1, "货号"), text(1, 2, "图片"), text(2, 1, "10288"),
           text(2, 2, server.url("/sku/10288.jpg")), text(3, 1, "10291"),
           text(3, 2, server.url("/sku/10291.jpg")), text(4, 1, "10296"),
           text(4, 2, server.url("/sku/10296.jpg")), text(5, 1, "10305"),
           text(5, 2, server.url("/sku/10305.jpg")), text(6, 1, "10311"),
           text(6, 2, server.url("/sku/list.html")), text(7, 1, "10317"),
           text(7, 2, "HTTPS://img.example.com/10317.jpg"), text(8, 1, "10320"),
           text(8, 2, server.url("/sku/10320.jpg")), text(9, 1, "10324"),
           text(9, 2, server.url("/a.jpg") + " " + server.url("/b.jpg"))}}});
    const QString slow = work.filePath(QStringLiteral("大批量清单.xlsx"));
    std::vector<xlsx_fixtures::CellSpec> slow_cells = {text(1, 1, "图片")};
    slow_cells.push_back(text(2, 1, server.url("/sku/10288.jpg")));
    slow_cells.push_back(text(3, 1, server.url("/sku/10291.jpg")));
    for (std::uint32_t row = 4; row <= 40; ++row) {
        slow_cells.push_back(text(row, 1, server.url("/slow/item.jpg?n=" + std::to_string(row))));
    }
    xlsx_fixtures::write_workbook(std::filesystem::path(slow.toStdU16String()),
                                  {{"Sheet1", slow_cells}});

    ExcelImageApp window;
    QString chosen = mixed;
    window.open_file_dialog = [&](const QString&, const QString&) { return chosen; };
    window.select_file();
    window.resize(700, 1000);
    window.move(40, 20);
    window.show();
    settle();

    const QString dir = QDir(folder_out).absolutePath();
    bool ok = true;
    bool finished = false;
    // The end-of-run dialog over the window, saved as `name`, then answered "取消".
    const auto shoot_dialog = [&](const QString& name) {
        finished = false;
        when_modal([&, name](QWidget* modal) {
            settle();
            ok = save(screen_of(window).copy(0, 0, 780, 1060), dir + "/" + prefix + name) && ok;
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                for (QAbstractButton* button : box->buttons()) {
                    if (button->text() == QStringLiteral("取消")) button->click();
                }
            }
            finished = true;
        });
    };
    shoot_dialog(QStringLiteral("finish-dialog.png"));
    window.start_process();
    while (!finished || window.run_active()) settle(100);
    settle();
    // The log at its first failure, which the run has scrolled past.
    auto* log = window.findChild<QTextEdit*>(QStringLiteral("result_text"));
    for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next()) {
        if (block.text().contains(QStringLiteral("下载图片失败"))) {
            const int top =
                static_cast<int>(log->document()->documentLayout()->blockBoundingRect(block).top());
            log->verticalScrollBar()->setValue(top - 3 * log->fontMetrics().lineSpacing());
            break;
        }
    }
    settle();
    ok = save(picture_of(window), dir + "/" + prefix + "run-log.png") && ok;

    // Stopped after two pictures, the rest of the links hanging.
    chosen = slow;
    window.select_file();
    shoot_dialog(QStringLiteral("stopped.png"));
    window.start_process();
    auto* success = window.findChild<QLabel*>(QStringLiteral("success_count_label"));
    while (success->text() != QStringLiteral("成功数量: 2")) settle(50);
    settle(300);
    window.findChild<QPushButton*>(QStringLiteral("stop_btn"))->click();
    while (!finished || window.run_active()) settle(100);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
#ifndef _WIN32
    if (!qEnvironmentVariableIsSet("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    app::set_high_dpi_attributes();
    core::init_log();
    QApplication application(argc, argv);
    app::set_application_font();
    app::install_qt_translation(application);

    if (argc == 3 && std::strcmp(argv[1], "--file-dialog") == 0)
        return file_dialog_picture(QString::fromLocal8Bit(argv[2]));
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--trust") == 0)
        return trust_pictures(QString::fromLocal8Bit(argv[2]),
                              argc == 4 ? QString::fromLocal8Bit(argv[3]) : QString());
    if (argc == 4 && std::strcmp(argv[1], "--placement") == 0)
        return placement_picture(QString::fromLatin1(argv[2]), QString::fromLocal8Bit(argv[3]));
    const bool disclaimer = argc > 1 && std::strcmp(argv[1], "--disclaimer") == 0;
    const bool on_screen = argc > 1 && std::strcmp(argv[1], "--on-screen") == 0;
    const int first_path = disclaimer || on_screen ? 2 : 1;
    const QString out = argc > first_path ? QString::fromLocal8Bit(argv[first_path])
                        : disclaimer ? QStringLiteral(VELTRANO_SOURCE_DIR "/docs/disclaimer.png")
                                     : QStringLiteral(VELTRANO_SOURCE_DIR "/docs/screenshot.png");
    return disclaimer ? disclaimer_picture(out) : run_picture(out, on_screen);
}
