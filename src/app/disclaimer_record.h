#pragma once
// The acceptance record of the disclaimer, shared by the window and the command-line front end.
#include <string>

// Path of "disclaimer_config.json" in the program's own folder (absolute, fixed at start-up).
const std::string& DISCLAIMER_CONFIG();

// Sets the program's folder (normally that of the running executable) before first use; tests
// point it elsewhere.
void set_program_folder(const std::string& folder);

bool check_disclaimer_agreement();
void save_disclaimer_agreement();

// The disclaimer as rich text (window) and as plain text (command line).
const std::string& disclaimer_rich_text();
std::string disclaimer_plain_text();
