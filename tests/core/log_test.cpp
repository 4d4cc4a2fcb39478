// Log lines: values from outside are cut and cannot start a line of their own.
#include "core/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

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

std::string fileText(const std::string& path) {
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A log file is set aside once full and one older file is kept: at no time does the log
// take more than twice its cap, and the newest lines are always in the file itself. The
// folder's name has blanks and letters outside ASCII, as a user profile may.
TEST(Log, FileIsCappedWithOneOlderFileKept) {
    testing::TempHome home;
    const std::string dir = home.root() + "/Ama Mensah \u00e9\u65e5";
    files::makePrivateDirectories(dir);
    const std::string path = dir + "/dosarin.log";
    constexpr size_t cap = 1000;
    ASSERT_TRUE(logToFile(path, cap));
    // Each line is its date and time (20 bytes), the text and a line break: 100 bytes.
    auto line = [](int i) {
        std::string text = "line " + std::to_string(1000 + i) + " ";
        return text + std::string(100 - 20 - 1 - text.size(), 'x');
    };
    for (int i = 0; i < 35; ++i) logLine(line(i));
    logToStandardError();

    const std::string current = fileText(path);
    const std::string older = fileText(path + ".1");
    EXPECT_LE(current.size(), cap);
    EXPECT_EQ(older.size(), cap);  // lines 20 to 29
    EXPECT_NE(current.find(line(34)), std::string::npos);
    EXPECT_EQ(current.find(line(29)), std::string::npos);
    EXPECT_NE(older.find(line(20)), std::string::npos);
    EXPECT_NE(older.find(line(29)), std::string::npos);
    EXPECT_EQ(older.find(line(19)), std::string::npos) << "more than one older file kept";

    // A later start appends to the file and counts what it holds.
    ASSERT_TRUE(logToFile(path, cap));
    for (int i = 35; i < 41; ++i) logLine(line(i));
    logToStandardError();
    EXPECT_NE(fileText(path).find(line(40)), std::string::npos);
    EXPECT_NE(fileText(path + ".1").find(line(34)), std::string::npos);
    EXPECT_EQ(fileText(path + ".1").find(line(29)), std::string::npos);

    EXPECT_FALSE(logToFile(dir + "/no such folder/dosarin.log", cap));
}

}  // namespace
}  // namespace dosarin
