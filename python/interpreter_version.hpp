// The interpreter check of the module entry, kept free of Python headers so
// that it can be tested on its own.
#pragma once

#include <cctype>
#include <cstring>

namespace Morvel {

/// The Python version the module is built for, as it starts the interpreter's
/// version text.
constexpr const char* kCompiledPythonVersion = "3.12";

/// True when `version` (the interpreter's version text) names a 3.12
/// interpreter: it starts with "3.12" and no further digit follows, so that
/// "3.12.4 (main, ...)" and "3.12" pass but "3.120" does not.
inline bool interpreterIs312(const char* version) {
    const std::size_t n = std::strlen(kCompiledPythonVersion);
    return std::strncmp(version, kCompiledPythonVersion, n) == 0 &&
           !std::isdigit(static_cast<unsigned char>(version[n]));
}

}  // namespace Morvel
