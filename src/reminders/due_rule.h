// When a reminder falls due: the one reading of repeat patterns, shared by the due selection
// the alarm scheduler runs (due_reminders.cpp) and the day's call list (calls/).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/clock.h"

namespace dosarin::due_rule {

// Everything the decision needs, derived from one reading of the clock.
struct Moment {
    std::string stamp;         // RFC 3339 local, written into last_triggered
    std::string timeOfDay;     // HH:MM
    std::string weekday;       // English name
    std::string today;         // YYYY-MM-DD
    std::string startOfToday;  // local midnight, RFC 3339
    std::chrono::sys_days todayDays;
};

Moment momentOf(TimePoint now);

enum class Due { no, keepActive, switchOff };

// Whether an active reminder whose last_triggered is not from today falls due at the moment
// m, and whether it is switched off when it does (see due_reminders.cpp for the patterns).
Due decide(const std::string& pattern, const std::string& time, const std::string& lastTriggered,
           const Moment& m);

// The local date on which an active reminder will next fall due at or after the moment m:
// today when it is due now or later today, else the first later day; nullopt when its
// pattern or time of day never falls due (or a date cannot be read). A recall is not
// counted.
std::optional<std::chrono::sys_days> nextDueDay(const std::string& pattern, const std::string& time,
                                                const std::string& lastTriggered, const Moment& m);

}  // namespace dosarin::due_rule
