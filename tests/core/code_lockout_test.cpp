// The security-code lockout: its waits, their doubling, the reset, and that the state
// outlives a restart.
#include "core/code_lockout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/database.h"
#include "support/temp_home.h"

namespace dosarin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class CodeLockoutTest : public ::testing::Test {
  protected:
    testing::TempHome home;
    TimePoint now = TimePoint(seconds(1'741'000'000));
    int compared = 0;

    // "ok", "wrong", or the error text.
    std::string check(bool right) {
        auto r = checkThroughLockout(now, [&]() -> Result<bool> {
            ++compared;
            return right;
        });
        if (!r) return r.error().message;
        return *r ? "ok" : "wrong";
    }
    // n wrong codes in a row from none; the answers are checked by the count-down test.
    void wrongTimes(int n) {
        for (int i = 0; i < n; ++i) check(false);
    }
};

TEST_F(CodeLockoutTest, FromTheThirdWrongCodeTheTriesLeftAreToldAndTheWaitAtOnce) {
    const std::vector<std::string> expected = {
        "wrong", "wrong", "invalid security code: 2 tries left before a wait of 60 seconds",
        "invalid security code: 1 try left before a wait of 60 seconds",
        "Too many wrong codes. Try again in 60 seconds."};
    for (const std::string& answer : expected) EXPECT_EQ(check(false), answer);
    // The next wait is twice as long, and the count-down says so.
    now += seconds(60);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(check(false), expected[i]);
    EXPECT_EQ(check(false), "invalid security code: 2 tries left before a wait of 120 seconds");
    EXPECT_EQ(check(false), "invalid security code: 1 try left before a wait of 120 seconds");
    EXPECT_EQ(check(false), "Too many wrong codes. Try again in 120 seconds.");
}

// Callers tell the refusals apart by their kind, never by their text.
TEST_F(CodeLockoutTest, TheRefusalsCarryTheirKind) {
    auto answer = [&]() {
        return checkThroughLockout(now, []() -> Result<bool> { return false; });
    };
    for (int i = 0; i < 2; ++i) ASSERT_EQ(answer(), false);
    auto countDown = answer();
    ASSERT_FALSE(countDown);
    EXPECT_TRUE(isCountDownRefusal(countDown.error()));
    EXPECT_FALSE(isLockoutRefusal(countDown.error()));
    (void)answer();
    auto wait = answer();
    ASSERT_FALSE(wait);
    EXPECT_TRUE(isLockoutRefusal(wait.error()));
    EXPECT_FALSE(isCountDownRefusal(wait.error()));
    // The same words made elsewhere are not a refusal.
    EXPECT_FALSE(isLockoutRefusal(Error(wait.error().message)));
    EXPECT_FALSE(isCountDownRefusal(Error("invalid security code")));
}

TEST_F(CodeLockoutTest, FiveWrongCodesLockEvenTheRightOneOutAndTheWaitDoubles) {
    wrongTimes(5);
    const int before = compared;
    EXPECT_EQ(check(true), "Too many wrong codes. Try again in 60 seconds.");
    now += milliseconds(30'500);
    EXPECT_EQ(check(false), "Too many wrong codes. Try again in 30 seconds.");
    now += milliseconds(29'000);
    EXPECT_EQ(check(true), "Too many wrong codes. Try again in 1 seconds.");
    // Refused checks neither compare nor count.
    EXPECT_EQ(compared, before);

    // A restart (the store closed and opened again) keeps the count and the run of waits.
    now += milliseconds(500);
    wrongTimes(4);
    resetDBForTesting();
    ASSERT_EQ(check(false), "Too many wrong codes. Try again in 120 seconds.");
    EXPECT_EQ(check(true), "Too many wrong codes. Try again in 120 seconds.");
    resetDBForTesting();
    now += seconds(119);
    EXPECT_EQ(check(true), "Too many wrong codes. Try again in 1 seconds.");
    now += seconds(1);
    wrongTimes(5);
    EXPECT_EQ(check(true), "Too many wrong codes. Try again in 240 seconds.");

    // A right code after the wait starts everything afresh.
    now += seconds(240);
    EXPECT_EQ(check(true), "ok");
    wrongTimes(4);
    EXPECT_EQ(check(true), "ok");
    wrongTimes(5);
    EXPECT_EQ(check(true), "Too many wrong codes. Try again in 60 seconds.");
}

TEST_F(CodeLockoutTest, AClockSetBackDoesNotStretchTheWaitAndAFailedCompareCountsForNothing) {
    wrongTimes(5);
    now -= std::chrono::hours(24);
    EXPECT_EQ(check(true), "Too many wrong codes. Try again in 60 seconds.");
    now += seconds(60);
    EXPECT_EQ(check(true), "ok");

    for (int i = 0; i < 10; ++i) {
        auto r = checkThroughLockout(now, []() -> Result<bool> { return fail("busy"); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "busy");
    }
}

}  // namespace
}  // namespace dosarin
