/*
 * Formats a double by taking the shortest round-trip digits in scientific form, splitting off
 * sign, digits and exponent, and placing the decimal point again by its own rules. NaN and the
 * infinities return early, since the parsing below expects digits and an 'e'.
 */
#include "core/double_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace core {

std::string format_double(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }

    // Shortest round-trip digits and exponent, from the scientific form "d.ddde±XX".
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<size_t>(end - buffer));
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) {
            out += "." + digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        // Pads to two exponent digits: 5 becomes "05", while 16 stays as it is.
        if (magnitude < 10) {
            out += "0";
        }
        out += std::to_string(magnitude);
        return out;
    }
    std::string out = sign;
    if (exponent < 0) {
        // 0.05 has digits "5" and exponent -2, so one zero goes between the point and the digits.
        out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
        // 1900 has digits "19" and exponent 3: 3 + 1 - 2 gives two zeros, hence "1900.0".
        out += digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
        // 28.5 has digits "285" and exponent 1, so the point falls after two digits.
        out += digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
               digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return out;
}

}  // namespace core
