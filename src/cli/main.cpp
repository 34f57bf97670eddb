#include <iostream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "cli/cli.h"

int main(int argc, char** argv) {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
    return cli::run_cli(argc, argv, std::cout, std::cerr);
}
