#include "app/startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/disclaimer_record.h"
#include "app/excel_image_app.h"

namespace app {

void set_high_dpi_attributes() {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
}

void set_application_font() {
    QFont font;
    font.setPointSize(10);
    QApplication::setFont(font);
}

QIcon load_icon(const QString& name) {
    const QString path =
        QDir(QString::fromStdString(program_folder())).filePath(QStringLiteral("icons/") + name);
    if (!QFileInfo(path).isFile()) return QIcon();
    return QIcon(path);
}

void set_initial_size(QWidget& window) {
    QSize size = window.sizeHint().expandedTo(QSize(660, 820));
    if (const QScreen* screen = window.screen()) {
        size = size.boundedTo(screen->availableGeometry().size());
    }
    window.resize(size.expandedTo(window.minimumSize()));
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
        window.process_thread->request_stop();
        window.process_thread->wait(5000);
        end_process_now(status);
    }
    return status;
}

}  // namespace app
