#pragma once
// Start-up pieces shared by the program's main and by the tests that run it in a child process.
#include <QIcon>
#include <QString>

class QApplication;
class ExcelImageApp;
class QWidget;

namespace app {

// Qt attributes that must be set before the application object exists.
void set_high_dpi_attributes();

// The platform's default family at 10 points.
void set_application_font();

// The icon "icons/<name>" beside the program; no icon when the file is missing.
QIcon load_icon(const QString& name);

// Opening size of the main window: enough for every row and a run log of a dozen lines, within
// the screen's free area. Qt's own choice is capped at two thirds of the screen, which squeezes
// the rows together on common laptop screens (the window's minimum size is far below what its
// rows need, so the layout does not hold them apart).
void set_initial_size(QWidget& window);

// Ends the process now with `status`, after flushing what the process has written. Used where
// the process must end while objects that may not be destroyed are alive: the disclaimer
// declined inside the window's constructor, or the window closed during a run.
[[noreturn]] void end_process_now(int status);

// Runs the event loop until the main window closes and returns its result. When a run is
// still active then, the worker is neither stopped nor waited for: the process ends at once
// with the loop's result, so a QThread is never destroyed while running.
int run_event_loop(QApplication& application, ExcelImageApp& window);

}  // namespace app
