// One pass in a benchmark's child process, and reading its figures back in the parent.
#pragma once

#include <string>
#include <vector>

namespace bench {

// One pass of `workbook` into the folder `out` with the placement named `form` ("floating",
// "excel", "wps"), at the default limits: prints its figures one a line, "key value": "placed",
// "seconds", "result" (the result workbook's bytes) and the stages in ms ("load", "placement",
// "save", "waiting", "compress"). Returns the child's exit code; libvips must be started.
int print_pass(const std::string& workbook, const std::string& out, const std::string& form);

// The number after "key " in a child's output, -1 if it is not there.
double figure(const std::string& out, const std::string& key);

double median(std::vector<double> values);

}  // namespace bench
