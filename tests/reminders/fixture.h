// Shared helpers of the reminder tests: a temporary home in a zone with an offset, a clock
// the test moves, and direct row insertion for states the service cannot produce itself.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/database.h"
#include "core/log.h"
#include "core/time_text.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace dosarin::testing {

// Central European time without tzdata: +01:00 in winter.
inline constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

inline TimePoint at(const std::string& rfc3339) {
    auto t = parseDateTime(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return t ? t->toTimePoint() : TimePoint{};
}

// A clock the test sets; safe to read from the scheduler thread.
class FakeClock {
  public:
    void set(TimePoint t) { nanos_ = t.time_since_epoch().count(); }
    void set(const std::string& rfc3339) { set(at(rfc3339)); }
    void advance(std::chrono::seconds s) {
        nanos_ += std::chrono::duration_cast<TimePoint::duration>(s).count();
    }
    TimePoint now() const { return TimePoint(TimePoint::duration(nanos_.load())); }
    Clock clock() {
        return [this] { return now(); };
    }

  private:
    std::atomic<TimePoint::rep> nanos_{0};
};

struct RowSpec {
    std::string pattern = "daily";
    std::string time = "09:00";
    std::optional<std::string> lastTriggered;
    int64_t isActive = 1;
    int64_t patientId = 0;
    int64_t medicationId = 0;
    std::string title = "Call";
};

inline int64_t insertReminder(const RowSpec& s) {
    auto done = openDb().exec(
        "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, repeat_pattern, "
        "is_active, last_triggered, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "'2025-01-01T08:00:00+01:00')",
        s.medicationId, s.patientId, s.title, s.time, s.pattern, s.isActive, s.lastTriggered);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
    return done ? done->lastInsertId : 0;
}

inline int64_t insertPatient(const std::string& first, const std::string& last) {
    auto done = openDb().exec(
        "INSERT INTO patients (first_name, last_name, phone) VALUES (?, ?, '')", first, last);
    EXPECT_TRUE(done.has_value());
    return done ? done->lastInsertId : 0;
}

inline int64_t insertMedication(int64_t patientId, const std::string& name) {
    auto done =
        openDb().exec("INSERT INTO medications (patient_id, name) VALUES (?, ?)", patientId, name);
    EXPECT_TRUE(done.has_value());
    return done ? done->lastInsertId : 0;
}

// is_active and last_triggered of one row as stored (last_triggered "NULL" when none).
struct Stored {
    int64_t isActive = -1;
    std::string lastTriggered;
    bool syncedAtNull = false;
};

inline Stored stored(int64_t id) {
    Stored s;
    (void)openDb().queryOne(
        "SELECT is_active, COALESCE(last_triggered, 'NULL'), synced_at IS NULL FROM reminders "
        "WHERE id=?",
        [&](const Row& r) {
            s.isActive = r.int64(0);
            s.lastTriggered = r.text(1);
            s.syncedAtNull = r.int64(2) != 0;
        },
        id);
    return s;
}

}  // namespace dosarin::testing
