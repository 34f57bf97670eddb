#pragma once
// The folder of the program's own files (icons/, the acceptance record).
#include <string>

namespace core {

// That of the running executable (never the working directory), unless set_program_folder chose
// another. Absolute, UTF-8.
const std::string& program_folder();

// Sets the program's folder before first use; tests point it elsewhere.
void set_program_folder(const std::string& folder);

}  // namespace core
