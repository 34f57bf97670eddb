#pragma once
// Helpers for the window tests: the window's widgets by name, answering modal dialogs from a
// timer, and a program folder of the test's own.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <functional>
#include <memory>

#include "app/disclaimer_dialog.h"
#include "app/startup.h"
#include "record/disclaimer_record.h"

namespace test {

// The widget of `window` with this object name; a missing one ends the test program at once.
template <typename Widget>
Widget* widget_named(const QWidget& window, const char* name) {
    auto* widget = window.findChild<Widget*>(QLatin1String(name));
    if (!widget) {
        qFatal("the window has no %s named %s", Widget::staticMetaObject.className(), name);
    }
    return widget;
}

// The main window's widgets, found by their names however they are nested.
struct WindowUi {
    explicit WindowUi(const QWidget& w)
        : tutorial_btn(widget_named<QPushButton>(w, "tutorial_btn")),
          file_path(widget_named<QLineEdit>(w, "file_path")),
          file_btn(widget_named<QPushButton>(w, "file_btn")),
          output_path(widget_named<QLineEdit>(w, "output_path")),
          output_btn(widget_named<QPushButton>(w, "output_btn")),
          height_combo(widget_named<QComboBox>(w, "height_combo")),
          placement_combo(widget_named<QComboBox>(w, "placement_combo")),
          placement_note(widget_named<QLabel>(w, "placement_note")),
          resolution_combo(widget_named<QComboBox>(w, "resolution_combo")),
          current_row_label(widget_named<QLabel>(w, "current_row_label")),
          current_sheet_label(widget_named<QLabel>(w, "current_sheet_label")),
          success_count_label(widget_named<QLabel>(w, "success_count_label")),
          failed_count_label(widget_named<QLabel>(w, "failed_count_label")),
          total_count_label(widget_named<QLabel>(w, "total_count_label")),
          skipped_count_label(widget_named<QLabel>(w, "skipped_count_label")),
          start_btn(widget_named<QPushButton>(w, "start_btn")),
          stop_btn(widget_named<QPushButton>(w, "stop_btn")),
          status_label(widget_named<QLabel>(w, "status_label")),
          result_text(widget_named<QTextEdit>(w, "result_text")),
          support_text(widget_named<QTextEdit>(w, "support_text")),
          rows_area(widget_named<QScrollArea>(w, "rows_area")),
          progress_bar(widget_named<QProgressBar>(w, "progress_bar")) {}

    QPushButton* tutorial_btn;
    QLineEdit* file_path;
    QPushButton* file_btn;
    QLineEdit* output_path;
    QPushButton* output_btn;
    QComboBox* height_combo;
    QComboBox* placement_combo;
    QLabel* placement_note;
    QComboBox* resolution_combo;
    QLabel* current_row_label;
    QLabel* current_sheet_label;
    QLabel* success_count_label;
    QLabel* failed_count_label;
    QLabel* total_count_label;
    QLabel* skipped_count_label;
    QPushButton* start_btn;
    QPushButton* stop_btn;
    QLabel* status_label;
    QTextEdit* result_text;
    QTextEdit* support_text;
    QScrollArea* rows_area;
    QProgressBar* progress_bar;

    QStringList status_labels() const {
        return {current_row_label->text(), current_sheet_label->text(), success_count_label->text(),
                failed_count_label->text(), total_count_label->text()};
    }
};

// Calls `answer` with the first modal widget that shows up (polling the event loop), or with
// nullptr after `timeout_ms`. Each call answers one dialog; deleting the returned timer cancels.
inline QPointer<QTimer> when_modal(const std::function<void(QWidget*)>& answer,
                                   int timeout_ms = 20000) {
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, answer, timeout_ms]() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            answer(modal);
            // A failed check inside `answer` returns early: never leave the dialog hanging.
            if (modal->isVisible()) {
                if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                    dialog->done(0);
                }
            }
        } else if (clock->elapsed() > timeout_ms) {
            timer->stop();
            timer->deleteLater();
            answer(nullptr);
        }
    });
    timer->start(10);
    return timer;
}

inline QAbstractButton* button_with_text(QMessageBox* box, const QString& text) {
    if (!box) {
        return nullptr;
    }
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

// "x,y wxh", for the messages of the fit checks.
inline QString rect_text(const QRect& r) {
    return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Empty when the showing disclaimer, with room for its frame, lies on `free_area` with its tick
// box and both buttons wholly in view, a few lines of its text, and (`text_scrolls`, for screens
// too small for all of it) the text scrolling; else what is wrong.
inline QString fit_problems(DisclaimerDialog& box, const QRect& free_area, bool text_scrolls) {
    QStringList problems;
    // A window manager's frame is where Qt's own (offscreen: none) or room for it is.
    const QRect frame = box.frameGeometry() != box.geometry()
                            ? box.frameGeometry()
                            : box.geometry().marginsAdded(app::WINDOW_FRAME);
    if (!free_area.contains(frame)) {
        problems << "box " + rect_text(frame) + " off the free area " + rect_text(free_area);
    }
    QList<QWidget*> in_view = {box.checkbox, box.accept_button, button_with_text(&box, "不同意"),
                               box.text_area};
    for (QWidget* widget : in_view) {
        if (!widget) {
            problems << "missing widget";
            continue;
        }
        const QRect at(widget->mapTo(&box, QPoint()), widget->size());
        const int least = widget == box.text_area ? 3 * box.fontMetrics().lineSpacing()
                                                  : widget->minimumSizeHint().height();
        if (!widget->isVisible() || !box.rect().contains(at) || at.height() < least) {
            problems << QString("%1 not in view (%2 in a box of %3x%4)")
                            .arg(widget->metaObject()->className(), rect_text(at))
                            .arg(box.width())
                            .arg(box.height());
        }
    }
    if (text_scrolls && box.text_area && box.text_area->verticalScrollBar()->maximum() <= 0) {
        problems << "the text does not scroll";
    }
    return problems.join("; ");
}

// A temporary program folder; with `accepted` it holds an acceptance record, with `icons` a copy
// of the shipped icons. Becomes the program folder of the process.
class ProgramFolder {
  public:
    explicit ProgramFolder(bool accepted = true, bool icons = true) {
        if (accepted) {
            QFile f(dir.filePath("disclaimer_config.json"));
            f.open(QIODevice::WriteOnly);
            f.write(R"({"disclaimer_accepted": true, "accept_time": "2026-01-01 00:00:00"})");
        }
        if (icons) {
            QDir(dir.path()).mkdir("icons");
            for (const char* name : {"favicon.ico", "tutorial_btn.png"}) {
                QFile::copy(QStringLiteral(VELTRANO_ICONS_DIR "/") + name,
                            dir.filePath(QStringLiteral("icons/") + name));
            }
        }
        set_program_folder(dir.path().toStdString());
    }
    QString path() const { return dir.path(); }
    QString record() const { return dir.filePath("disclaimer_config.json"); }
    QTemporaryDir dir;
};

}  // namespace test
