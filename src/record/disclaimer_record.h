#pragma once
// The acceptance record of the disclaimer, shared by the window and the command-line front end
// (CMake target `record`). No Qt here: the command-line front end links this without QtWidgets.
#include <string>

#include "core/program_folder.h"

using core::program_folder;
using core::set_program_folder;

// Path of "disclaimer_config.json" in the program's own folder (absolute).
std::string DISCLAIMER_CONFIG();

// True when the record says the disclaimer was accepted; a missing record is false, an
// unreadable or malformed one is logged at ERROR and is false.
bool check_disclaimer_agreement();
// Writes the record (accepted, with the local time); a failure is logged at ERROR and returns
// false.
bool save_disclaimer_agreement();
// What the user is told once when the record could not be written: the program's folder cannot
// be written to (read-only, or under Program Files), so the disclaimer would come back at every
// start, and where to move the folder.
std::string disclaimer_save_failure_text();

// The folder the file dialogs last showed, as the record keeps it beside the acceptance; empty
// when none is kept or the record cannot be read.
std::string last_dialog_folder();
// Keeps the folder in the record, leaving the rest of the record as it is; a failure is logged at
// WARNING only (the dialogs then start where they did).
void save_last_dialog_folder(const std::string& folder);

// The record's text as written: two-blank indentation, non-ASCII unescaped, the platform's line
// breaks, no final line break.
std::string disclaimer_record_text(const std::string& accept_time);

// The disclaimer as rich text (window) and as plain text (command line).
const std::string& disclaimer_rich_text();
std::string disclaimer_plain_text();
