#pragma once
#include <string>

namespace core {

// The shortest decimal text that reads back as the same double, with ".0" after a whole value,
// as Python's repr writes floats: 19.0, 28.571428571428573, 1e+16, 5e-05, inf, nan.
std::string format_double(double value);

}  // namespace core
