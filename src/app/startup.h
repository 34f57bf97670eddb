#pragma once
// Start-up pieces shared by the program's main and by the tests that run it in a child process.
#include <QIcon>
#include <QMargins>
#include <QRect>
#include <QString>

class QApplication;
class ExcelImageApp;
class QWidget;

namespace app {

// Qt attributes and the scale policy that must be set before the application object exists.
void set_high_dpi_attributes();

// The platform's default family at 10 points.
void set_application_font();

// The icon "icons/<name>" beside the program; no icon when the file is missing.
QIcon load_icon(const QString& name);

// Loads Qt's own Simplified Chinese texts (standard buttons, context menus, Qt's dialogs),
// whatever the system's language: "qtbase_zh_CN.qm" from translations/ beside the program, else
// from Qt's translations folder. Returns the file loaded, or empty when neither has it.
QString install_qt_translation(QApplication& application);

// Room for the frame and title bar that the window manager adds around a window's contents
// (title bars are some 30 to 40 pixels high at any scaling).
inline constexpr QMargins WINDOW_FRAME{8, 40, 8, 8};

// The free area (without task bars and docks) of the screen the widget stands on.
QRect free_screen_area(const QWidget& widget);

// Where a window's contents may go on the widget's screen: the screen's free area less room
// for the window's frame.
QRect usable_screen_area(const QWidget& widget);

// Moves a window so that its contents stand centred in a screen's free area less room for the
// frame (top left kept inside).
void centre_in(QWidget& window, const QRect& free_area);

// Opening size and place of the main window: enough for every row and a run log of a dozen
// lines, within the free area of its screen (or the one given), centred there. Qt's own choice is
// capped at two thirds of the screen, which squeezes the run log on common laptop screens; on a
// screen too small for every row, the rows scroll.
void set_initial_size(ExcelImageApp& window);
void set_initial_size(ExcelImageApp& window, const QRect& free_area);

// Ends the process now with `status`, after flushing what the process has written. Used where
// the process must end while objects that may not be destroyed are alive: the disclaimer
// declined inside the window's constructor, or the window closed during a run.
[[noreturn]] void end_process_now(int status);

// Runs the event loop until the main window closes and returns its result. When a run is
// still active then, the worker is neither stopped nor waited for: the process ends at once
// with the loop's result, so a QThread is never destroyed while running.
int run_event_loop(QApplication& application, ExcelImageApp& window);

}  // namespace app
