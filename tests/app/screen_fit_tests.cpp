// The window and the disclaimer on common laptop screens at their usual scaling: each case runs
// this executable again as a child on a screen of that DPI,
// `<self> --child <screen width> <screen height> <program folder>` with QT_FONT_DPI set (as a
// desktop's DPI setting reaches Qt: Xft.dpi, Windows' LogPixels), which starts as the program
// does, builds both and says how they fit the screen's free area.
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <cstring>

#include "app/disclaimer_dialog.h"
#include "app/excel_image_app.h"
#include "app/startup.h"
#include "gui_helpers.h"

namespace {

// A Windows task bar is 40 pixels high at 100 % and grows with the scale.
constexpr int TASK_BAR = 40;

// Where `widget` shows inside the rows' viewport, as far as it is in view.
QRect shown_part(const QWidget* widget, const test::WindowUi& ui) {
    const QRect at(widget->mapTo(ui.rows_area->viewport(), QPoint()), widget->size());
    return at.intersected(ui.rows_area->viewport()->rect());
}

// Empty when the opened window, with room for its frame, lies on `free_area` with Start wholly
// in view and at least `lines` lines of the run log; else what is wrong.
QString window_problems(const ExcelImageApp& window, const QRect& free_area, int lines) {
    const test::WindowUi ui(window);
    QStringList problems;
    // The window's position is that of its frame.
    const QRect frame(window.pos(), window.size().grownBy(app::WINDOW_FRAME));
    if (!free_area.contains(frame)) {
        problems << "window " + test::rect_text(frame) + " off the free area " +
                        test::rect_text(free_area);
    }
    if (shown_part(ui.start_btn, ui).size() != ui.start_btn->size()) {
        problems << "Start not wholly in view";
    }
    const QWidget* log = ui.result_text->viewport();
    const int log_height = shown_part(log, ui).height();
    const int wanted = lines * log->fontMetrics().lineSpacing();
    if (log_height < wanted) {
        problems << QString("run log %1 px in view, %2 lines want %3")
                        .arg(log_height)
                        .arg(lines)
                        .arg(wanted);
    }
    if (ui.start_btn->size() != QSize(200, 60)) {
        problems << "Start is not 200 x 60";
    }
    return problems.join("; ");
}

int child_main(int argc, char** argv) {
    if (argc < 5) {
        return 2;
    }
    app::set_high_dpi_attributes();
    QApplication application(argc, argv);
    app::set_application_font();
    set_program_folder(QCoreApplication::arguments().at(4).toStdString());
    // The screen's free area in Qt's (logical) pixels, less the task bar.
    const qreal scale = qApp->devicePixelRatio();
    const QRect free_area(0, 0, qRound(std::atoi(argv[2]) / scale),
                          qRound(std::atoi(argv[3]) / scale) - TASK_BAR);
    std::printf("SCALE %.2f\n", scale);

    DisclaimerDialog box;
    box.set_free_area(free_area);
    QString box_problems = "not shown";
    test::when_modal([&](QWidget*) {
        box_problems = test::fit_problems(box, free_area, false);
        box.done(0);
    });
    box.exec();
    std::printf("DISCLAIMER %s\n", box_problems.isEmpty() ? "OK" : qPrintable(box_problems));

    ExcelImageApp window;  // the record is there: no gate
    app::set_initial_size(window, free_area);
    window.show();
    QCoreApplication::processEvents();
    // A dozen lines where the screen has room for every row, else a few.
    const bool all_rows =
        free_area.height() - app::WINDOW_FRAME.top() - app::WINDOW_FRAME.bottom() >=
        window.size_for_all_rows().height();
    const QString problems = window_problems(window, free_area, all_rows ? 12 : 3);
    std::printf("WINDOW %s\n", problems.isEmpty() ? "OK" : qPrintable(problems));
    std::fflush(stdout);
    return 0;
}

}  // namespace

class ScreenFitTests : public QObject {
    Q_OBJECT
  private slots:
    void AppFitsLaptopScreens_data() {
        QTest::addColumn<int>("dpi");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("1366x768 at 100 %") << 96 << 1366 << 768;
        QTest::newRow("1920x1080 at 125 %") << 120 << 1920 << 1080;
        QTest::newRow("1920x1080 at 150 %") << 144 << 1920 << 1080;
    }
    void AppFitsLaptopScreens() {
        QFETCH(int, dpi);
        QFETCH(int, width);
        QFETCH(int, height);
        test::ProgramFolder folder(true, false);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_FONT_DPI", QString::number(dpi));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--child", QString::number(width), QString::number(height), folder.path()});
        QVERIFY(child.waitForFinished(30000));
        // A text-mode standard output ends its lines with CR LF on Windows.
        const QString out = QString::fromUtf8(child.readAllStandardOutput().replace("\r\n", "\n"));
        QCOMPARE(child.exitCode(), 0);
        // Drawn at the desktop's own scale, not at a whole number near it.
        QVERIFY2(out.contains(QString("SCALE %1\n").arg(dpi / 96.0, 0, 'f', 2)), qPrintable(out));
        QVERIFY2(out.contains("DISCLAIMER OK\n"), qPrintable(out));
        QVERIFY2(out.contains("WINDOW OK\n"), qPrintable(out));
    }
};

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) {
        return child_main(argc, argv);
    }
    QApplication application(argc, argv);
    ScreenFitTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "screen_fit_tests.moc"
