#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/console.h"
#include "core/platform.h"

int main(int argc, char** argv) {
    // Paths with Chinese characters arrive intact only through the platform's own command line.
    const std::vector<std::string> arguments = core::utf8_arguments(argc, argv);
    std::vector<const char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        pointers.push_back(argument.c_str());
    }
    pointers.push_back(nullptr);
    core::use_console_streams();
    return cli::run_cli(static_cast<int>(arguments.size()), pointers.data(), std::cout, std::cerr);
}
