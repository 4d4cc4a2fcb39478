// Log lines: values from outside are cut and cannot start a line of their own.
#include "core/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace dosarin {
namespace {

TEST(Log, OutsideValuesAreCutAndEscaped) {
    const std::string megabyte(1 << 20, 'a');
    // "x" then 300 two-byte letters: the cut falls inside a letter unless it steps back.
    std::string xThenAccents = "x";
    for (int i = 0; i < 300; ++i) xThenAccents += "\u00e9";
    const std::string cutBeforeLetter = xThenAccents.substr(0, kMaxLoggedValue - 1) + "\u2026";
    struct Case {
        const char* name;
        std::string email;
        std::string logged;  // what follows "email=" on the one line
    };
    const Case cases[] = {
        {"plain", "ama@pharmacy.test", "ama@pharmacy.test"},
        {"forged line", "x@y.test\n2025/01/01 00:00:00 [Auth.Login] login successful",
         "x@y.test\\n2025/01/01 00:00:00 [Auth.Login] login successful"},
        {"carriage return, tab, escape, delete", "a\rb\tc\x1b[2Jd\x7f", "a\\rb\\tc\\x1b[2Jd\\x7f"},
        {"next line (C1)", "a\u0085b", "a\\u0085b"},
        {"line and paragraph separators", "a\u2028b\u2029c\u2027", "a\\u2028b\\u2029c\u2027"},
        {"a megabyte", megabyte, std::string(kMaxLoggedValue, 'a') + "\u2026"},
        {"cut between characters, never inside one", xThenAccents, cutBeforeLetter},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        testing::LogCapture capture;
        logf("[Auth.Login] attempting login for email={}", k.email);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "[Auth.Login] attempting login for email=" + k.logged);
    }
}

TEST(Log, LinesAreBoundedWhateverTheirSource) {
    testing::LogCapture capture;
    logLine(std::string(100'000, 'b') + "\n");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(kMaxLogLine, 'b') + "\u2026");
}

}  // namespace
}  // namespace dosarin
