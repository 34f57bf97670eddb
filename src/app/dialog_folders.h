#pragma once
// Where the window's file dialogs open: in the folder last used (kept in the acceptance record
// beside the program), or in the user's Documents folder the first time, never in the program's
// own folder.
#include <QString>

namespace app {

// The folder a file dialog starts in.
QString dialog_start_folder();

// Remembers the folder of what a dialog gave (a file's folder, or the folder itself); an empty
// answer (the dialog was cancelled) changes nothing.
void remember_dialog_choice(const QString& chosen, bool is_folder);

}  // namespace app
