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
// Writes the record (accepted, with the local time); a failure is logged at ERROR only.
void save_disclaimer_agreement();

// The record's text as written: two-blank indentation, non-ASCII unescaped, the platform's line
// breaks, no final line break.
std::string disclaimer_record_text(const std::string& accept_time);

// The disclaimer as rich text (window) and as plain text (command line).
const std::string& disclaimer_rich_text();
std::string disclaimer_plain_text();
