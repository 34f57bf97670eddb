#pragma once
// Helpers for the window tests: answering modal dialogs from a timer, and a program folder of
// the test's own.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

#include "record/disclaimer_record.h"

namespace test {

// Calls `answer` with the first modal widget that shows up (polling the event loop), or with
// nullptr after `timeout_ms`. Each call answers one dialog; deleting the returned timer cancels.
inline QPointer<QTimer> when_modal(std::function<void(QWidget*)> answer, int timeout_ms = 20000) {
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
                if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->done(0);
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
    if (!box) return nullptr;
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == text) return b;
    }
    return nullptr;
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
