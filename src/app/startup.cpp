#include "app/startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QLibraryInfo>
#include <QScreen>
#include <QTranslator>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/excel_image_app.h"
#include "record/disclaimer_record.h"

namespace app {

void set_high_dpi_attributes() {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    // Qt 5 rounds the screen's scale to a whole number by default: 150 % would draw at 200 %
    // and push Start and the run log off a laptop screen. Unrounded, 125 % and 150 % draw at
    // their own size.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

void set_application_font() {
    QFont font;
    font.setPointSize(10);
    QApplication::setFont(font);
}

QIcon load_icon(const QString& name) {
    const QString path =
        QDir(QString::fromStdString(program_folder())).filePath(QStringLiteral("icons/") + name);
    if (!QFileInfo(path).isFile()) {
        return QIcon();
    }
    return QIcon(path);
}

QString install_qt_translation(QApplication& application) {
    const QString name = QStringLiteral("qtbase_zh_CN");
    const QString folders[] = {
        QDir(QString::fromStdString(program_folder())).filePath(QStringLiteral("translations")),
        QLibraryInfo::location(QLibraryInfo::TranslationsPath)};
    for (const QString& folder : folders) {
        // Owned by the application: it must live as long as Qt may ask it for a text.
        auto* translator = new QTranslator(&application);
        if (translator->load(name, folder)) {
            QCoreApplication::installTranslator(translator);
            return translator->filePath();
        }
        delete translator;
    }
    return QString();
}

QRect free_screen_area(const QWidget& widget) {
    const QScreen* screen = widget.screen();
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return QRect(0, 0, 800, 600);
    }
    return screen->availableGeometry();
}

QRect usable_screen_area(const QWidget& widget) {
    return free_screen_area(widget).marginsRemoved(WINDOW_FRAME);
}

void centre_in(QWidget& window, const QRect& free_area) {
    const QRect area = free_area.marginsRemoved(WINDOW_FRAME);
    QRect contents(QPoint(), window.size());
    contents.moveCenter(area.center());
    contents.moveTop(std::max(contents.top(), area.top()));
    contents.moveLeft(std::max(contents.left(), area.left()));
    // A window's position is that of its frame. Before the window system knows the window, Qt
    // puts the frame there once it shows; room for the frame is reserved above. Once it knows it
    // (the disclaimer, shown with the window as its parent, made it known), Qt counts the frame
    // it knows of, none before the window is framed: the contents would go where the frame
    // should and the title bar above the screen's top edge.
    const QPoint frame_offset = window.testAttribute(Qt::WA_WState_Created)
                                    ? window.geometry().topLeft() - window.frameGeometry().topLeft()
                                    : QPoint(WINDOW_FRAME.left(), WINDOW_FRAME.top());
    window.move(contents.topLeft() - frame_offset);
}

void set_initial_size(ExcelImageApp& window) { set_initial_size(window, free_screen_area(window)); }

void set_initial_size(ExcelImageApp& window, const QRect& free_area) {
    const QRect area = free_area.marginsRemoved(WINDOW_FRAME);
    const QSize size = window.size_for_all_rows()
                           .expandedTo(QSize(660, 820))
                           .boundedTo(area.size())
                           .expandedTo(window.minimumSize());
    window.resize(size);
    centre_in(window, free_area);
}

void end_process_now(int status) {
    // The log writes each line through at once; flush whatever else is buffered. No static
    // destructor may run while the worker thread might still use what it destroys.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

int run_event_loop(QApplication& application, ExcelImageApp& window) {
    const int status = application.exec();
    if (window.run_active()) {
        // Requests in flight end through their usual failure path, then the process ends.
        window.stop_run(5000);
        end_process_now(status);
    }
    return status;
}

}  // namespace app
