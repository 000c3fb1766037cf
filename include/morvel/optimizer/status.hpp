// Outcome records of the optimizer's checks and the text of its reports.
//
// The optimizer never throws for bad input: every check returns a Status, and
// a validation pass collects plain messages that become one numbered report.
#pragma once

#include "morvel/spline/number_format.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Morvel {

/// Result of one optimizer step.  Codes: 0 success; 1 a preparation check
/// failed; 2 invalid context, non-finite decision vector or invalid decoded
/// working state; 3 quadrature step count not positive; 4 decision-vector
/// length mismatch.
struct Status {
    bool ok = false;
    std::int32_t code = 0;
    std::string message;

    static Status success() { return Status{true, 0, std::string()}; }

    /// The message is taken over; the caller's string is left empty whatever
    /// the library's moved-from state would be, so a caller can rely on it.
    static Status error(std::int32_t code, std::string&& message) {
        Status s{false, code, std::move(message)};
        message.clear();
        return s;
    }
};

/// What an evaluation returns: the three fields of Status and the cost.
struct EvalResult {
    bool ok = false;
    std::int32_t code = 0;
    std::string message;
    double cost = 0.0;
};

namespace detail {

/// Appends "  [k] message\n" for every message, k counted from 1.
inline void appendNumberedLines(std::string& out, const std::vector<std::string>& messages) {
    for (std::size_t k = 0; k < messages.size(); ++k) {
        out += "  [";
        out += std::to_string(k + 1);
        out += "] ";
        out += messages[k];
        out += '\n';
    }
}

}  // namespace detail

/// Turns the messages of one validation pass into a Status: success for an
/// empty list, otherwise code 1 with a header counting the errors and one
/// numbered line per message, every line ending in a newline.
inline Status buildValidationStatus(const std::vector<std::string>& messages) {
    if (messages.empty()) return Status::success();
    std::string report = "[SplineOptimizer Validation Failed] Found ";
    report += std::to_string(messages.size());
    report += " error(s):\n";
    detail::appendNumberedLines(report, messages);
    return Status::error(1, std::move(report));
}

}  // namespace Morvel
