// The security-code lockout: a short number that is answered at once could be guessed by
// trying every code, so after 5 wrong codes in a row every check is refused for 60 seconds,
// each further run of 5 wrong codes doubles the wait, and a right code resets it all.
// Checks refused during a wait are not counted (a right code is refused too). The state is
// one row of security_code_lockout, so a restart does not end a wait.
#pragma once

#include <functional>

#include "core/clock.h"
#include "core/error.h"

namespace dosarin {

inline constexpr int kWrongCodesBeforeLockout = 5;
// From this many wrong codes in a row, a wrong code's refusal says how many tries are left.
inline constexpr int kWrongCodesBeforeCountDown = 3;

// Runs compare (true: the right code) through the lockout at the moment now. While locked
// out the answer is the error "Too many wrong codes. Try again in N seconds." (N the whole
// seconds left, rounded up) and compare is not run; the wrong code that starts a wait is
// answered with that refusal at once. A wrong code is false, except from the third in a row,
// which is the error "invalid security code: N tries left before a wait of S seconds" (or
// "1 try left"), so the user is warned before the wait. An error of compare is handed back
// as it is and counts for nothing; so does a failure to read or write the state, wrapped in
// "database error: ".
Result<bool> checkThroughLockout(TimePoint now, const std::function<Result<bool>()>& compare);

// Whether an error is the lockout's refusal.
bool isLockoutRefusal(const Error& error);
// Whether an error is a wrong code's refusal with the tries left.
bool isCountDownRefusal(const Error& error);

// When the present (or the last) wait ends, in milliseconds since the epoch; 0 when no wait
// was ever set since the last right code. Every check one wait refuses sees the same value,
// so it names the lock-out (the reveal log keeps one row per lock-out with a count).
Result<int64_t> lockoutEndMs();

}  // namespace dosarin
