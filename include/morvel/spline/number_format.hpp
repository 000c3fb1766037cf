// Locale-free number text for every message and repr of the library.
#pragma once

#include <charconv>
#include <string>
#include <system_error>

namespace Morvel {

/// A double as "%f" writes it in the C locale, whatever locale the host
/// process has set: texts must read the same in every locale, and snprintf
/// (and std::to_string, which is defined through it) would take the decimal
/// separator from LC_NUMERIC.  The largest finite double needs 317
/// characters, so the buffer has room to spare.
inline std::string formatFixed(double value) {
    char buffer[400];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (result.ec != std::errc()) return std::string();
    return std::string(buffer, result.ptr);
}

}  // namespace Morvel
