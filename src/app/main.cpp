// veltrano: the desktop program. It takes no command-line option of its own; Qt's own options
// are passed on to the application object unchanged.
#include <QApplication>

#include "app/excel_image_app.h"
#include "app/startup.h"
#include "core/log.h"

int main(int argc, char* argv[]) {
    app::set_high_dpi_attributes();
    core::init_log();
    QApplication application(argc, argv);
    app::set_application_font();
    app::install_qt_translation(application);

    ExcelImageApp window;  // may end the process with status 0 if the disclaimer is declined
    app::set_initial_size(window);
    window.show();
    return app::run_event_loop(application, window);
}
