#pragma once
#include <string>

namespace core {

// The shortest decimal text that reads back as the same double: plain digits with ".0" after a
// whole value for exponents from -4 to 15, else the exponent form with at least two exponent
// digits; "inf", "-inf" and "nan" for the rest. 19.0, 28.571428571428573, 1e+16, 5e-05.
std::string format_double(double value);

}  // namespace core
