/*
 * Lets file dialogs reopen where the user last chose something, checking at each reading that the
 * saved folder still exists.
 */
#include "app/dialog_folders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "record/disclaimer_record.h"

namespace app {

QString dialog_start_folder() {
    QString last = QString::fromStdString(last_dialog_folder());
    if (!last.isEmpty() && QFileInfo(last).isDir()) {
        return last;
    }
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

void remember_dialog_choice(const QString& chosen, bool is_folder) {
    if (chosen.isEmpty()) {
        return;
    }
    const QFileInfo info(chosen);
    // For a file "/a/b.xlsx" absolutePath gives "/a"; a chosen folder "/a/b" must be kept whole.
    const QString folder = is_folder ? info.absoluteFilePath() : info.absolutePath();
    save_last_dialog_folder(QDir::toNativeSeparators(folder).toStdString());
}

}  // namespace app
