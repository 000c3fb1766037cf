// The module refuses every interpreter but 3.12 before it touches anything.
// Which other interpreters a machine has is an accident, so the rule itself
// is checked here on version texts.
#include "../../python/interpreter_version.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct VersionCase {
    const char* text;
    bool accepted;
};

// Failures name the version text rather than the bytes of the record.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << '"' << c.text << "\" -> " << c.accepted; }

class InterpreterVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(InterpreterVersion, AcceptsOnly312) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(Morvel::interpreterIs312(c.text), c.accepted) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Texts, InterpreterVersion,
    ::testing::Values(VersionCase{"3.12", true},                                  // the end of the text may follow
                      VersionCase{"3.12.4 (main)", true},
                      VersionCase{"3.12.1 (main, May  9 2026, 07:35:25) [GCC 12.2.0]", true},
                      VersionCase{"3.12 ", true},
                      VersionCase{"3.12+", true},
                      VersionCase{"3.12a7", true},                               // any non-digit
                      VersionCase{"3.120", false},                               // a digit follows
                      VersionCase{"3.129.0", false},
                      VersionCase{"3.11.9", false},
                      VersionCase{"3.13.0", false},
                      VersionCase{"3.1", false},                                 // shorter than the prefix
                      VersionCase{"3.", false},
                      VersionCase{"", false},
                      VersionCase{" 3.12", false},                              // must start the text
                      VersionCase{"4.12", false},
                      VersionCase{"3,12", false}));

TEST(InterpreterVersion, BuiltFor312) { EXPECT_EQ(std::string(Morvel::kCompiledPythonVersion), "3.12"); }

}  // namespace
