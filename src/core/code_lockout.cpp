/*
 * Counts wrong codes in a single database row and decides from it whether a code may be compared
 * at all. A check opens a write transaction, loads the row into a State, then either refuses with
 * the time left or runs the caller's compare and commits the new counts before it answers. The two
 * refusals differ by error kind, LockedOut for a wait and Refused for a warning, and the
 * predicates look at nothing else.
 */
#include "core/code_lockout.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/database.h"

namespace dosarin {
namespace {

constexpr std::string_view kRefusalStart = "Too many wrong codes. Try again in ";
constexpr std::string_view kCountDownStart = "invalid security code: ";
constexpr int64_t kFirstWaitMs = 60'000;
// The wait stops doubling at 2^10 minutes (about 17 hours).
constexpr int64_t kMaxDoublings = 10;

// The wait that belongs to a number of lock-outs: 1 gives 60,000 ms, 2 gives 120,000, 3 gives
// 240,000, and from 11 on it stays at 61,440,000. The clamp also keeps the shift from going
// negative when lockouts is 0.
int64_t waitMsFor(int64_t lockouts) {
    return kFirstWaitMs << std::clamp<int64_t>(lockouts - 1, 0, kMaxDoublings);
}

// The defaults stand for no wrong codes and no wait; they apply when the query hands over no row,
// and a right code writes them back.
struct State {
    int64_t wrongInRow = 0;
    int64_t lockouts = 0;
    int64_t lockedUntilMs = 0;
};

}  // namespace

bool isLockoutRefusal(const Error& error) {
    return error.kind == ErrorKind::LockedOut;
}

bool isCountDownRefusal(const Error& error) {
    return error.kind == ErrorKind::Refused;
}

Result<int64_t> lockoutEndMs() {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    int64_t end = 0;
    auto read = (*db)->queryOne("SELECT locked_until_ms FROM security_code_lockout WHERE id = 1",
                                [&](const Row& r) { end = r.int64(0); });
    if (!read) return failWrap("database error", read.error());
    return end;
}

Result<bool> checkThroughLockout(TimePoint now, const std::function<Result<bool>()>& compare) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // One check at a time: read, decide and write inside one write transaction.
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("database error", tx.error());
    State s;
    auto read = tx->queryOne(
        "SELECT wrong_in_row, lockouts, locked_until_ms FROM security_code_lockout WHERE id = 1",
        [&](const Row& r) {
            s.wrongInRow = r.int64(0);
            s.lockouts = r.int64(1);
            s.lockedUntilMs = r.int64(2);
        });
    if (!read) return failWrap("database error", read.error());

    // Stores s and commits, which ends the transaction, so a check calls it at most once and as
    // its last database step. The upsert creates the row with id 1 on first use.
    auto write = [&]() -> Result<> {
        auto done = tx->exec(
            "INSERT INTO security_code_lockout (id, wrong_in_row, lockouts, locked_until_ms) "
            "VALUES (1, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET wrong_in_row = "
            "excluded.wrong_in_row, lockouts = excluded.lockouts, locked_until_ms = "
            "excluded.locked_until_ms",
            s.wrongInRow, s.lockouts, s.lockedUntilMs);
        if (!done) return failWrap("database error", done.error());
        if (auto c = tx->commit(); !c) return failWrap("database error", c.error());
        return {};
    };

    if (nowMs < s.lockedUntilMs) {
        int64_t leftMs = s.lockedUntilMs - nowMs;
        // A clock set back must not stretch the wait beyond its length.
        if (const int64_t wait = waitMsFor(s.lockouts); leftMs > wait) {
            // With one lock-out and the clock set back an hour, up to 3,660 seconds would seem
            // left; this cuts them to 60. The corrected end is stored too, so later checks count
            // down from it.
            leftMs = wait;
            s.lockedUntilMs = nowMs + wait;
            if (auto w = write(); !w) return std::unexpected(w.error());
        }
        // Rounding up keeps the message from saying 0 seconds: 1 ms left reads as 1, 59,001 ms as
        // 60.
        return fail(fmt::format("{}{} seconds.", kRefusalStart, (leftMs + 999) / 1000),
                    ErrorKind::LockedOut);
    }

    auto right = compare();
    if (!right) return right;
    if (*right) {
        // This clears lockouts as well, so the next wait starts at 60 seconds again. If the reset
        // cannot be stored, the right code is answered with the error, not with true.
        s = State{};
        if (auto w = write(); !w) return std::unexpected(w.error());
        return true;
    }
    if (++s.wrongInRow >= kWrongCodesBeforeLockout) {
        // A new run of five tries follows the wait, while lockouts keeps growing so that the next
        // wait is longer.
        s.wrongInRow = 0;
        ++s.lockouts;
        const int64_t wait = waitMsFor(s.lockouts);
        s.lockedUntilMs = nowMs + wait;
        if (auto w = write(); !w) return std::unexpected(w.error());
        return fail(fmt::format("{}{} seconds.", kRefusalStart, wait / 1000), ErrorKind::LockedOut);
    }
    // The count is committed before the caller learns that the code was wrong, so no wrong answer
    // goes uncounted.
    if (auto w = write(); !w) return std::unexpected(w.error());
    if (s.wrongInRow < kWrongCodesBeforeCountDown) return false;
    // After the third wrong code 2 tries are left, after the fourth 1. The wait named is the one
    // still to come, hence lockouts + 1: with one lock-out behind, it says 120 seconds.
    const int64_t left = kWrongCodesBeforeLockout - s.wrongInRow;
    return fail(fmt::format("{}{} {} left before a wait of {} seconds", kCountDownStart, left,
                            left == 1 ? "try" : "tries", waitMsFor(s.lockouts + 1) / 1000),
                ErrorKind::Refused);
}

}  // namespace dosarin
