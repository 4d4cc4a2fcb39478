// The day's call list over 10,000 patients and 50,000 reminders, 2,000 of them due today
// (half marked by today's alarms, half fallen due while the application was closed), with a
// quarter of those already reached and some recalls pending, against the bare reminder
// query (the same reminders, every column read through the SQLite C API) on the same data.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "bare_query.h"
#include "calls/call_service.h"
#include "core/database.h"
#include "core/time_text.h"
#include "fresh_store.h"
#include "reminders/reminder_rows.h"

namespace {

using namespace dosarin;

constexpr int kPatients = 10'000;
constexpr int kReminders = 50'000;
constexpr int kDueEvery = 25;  // 2,000 due today
constexpr int kDue = kReminders / kDueEvery;
constexpr int kReachedEvery = 4;  // of the due ones
// Monday 2025-03-03 12:00 UTC.
const TimePoint kNow = parseDateTime("2025-03-03T12:00:00Z")->toTimePoint();
const char* kStartOfToday = "2025-03-03T00:00:00Z";

struct Data : FreshStore {
    Data() {
        auto tx = db->begin(true);
        for (int i = 0; i < kPatients; ++i)
            (void)tx->exec(
                "INSERT INTO patients (first_name, last_name, phone) VALUES (?, ?, '****')",
                "Patient", std::to_string(i));
        for (int i = 0; i < kPatients * 2; ++i)
            (void)tx->exec("INSERT INTO medications (patient_id, name) VALUES (?, ?)",
                           i % kPatients + 1, "AMLODIPINE 5MG TAB");
        // Every reminder is a candidate (active); only every 25th fell due today.
        const char* notDue[] = {"daily", "Tuesday", "2025-03-04", "once", "weekly"};
        for (int i = 0; i < kReminders; ++i) {
            const bool due = i % kDueEvery == 0;
            const bool marked = due && i % (2 * kDueEvery) == 0;
            std::optional<std::string> lastTriggered;
            if (due) lastTriggered = marked ? "2025-03-03T09:00:05Z" : "2025-03-02T09:00:05Z";
            (void)tx->exec(
                "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
                "repeat_pattern, is_active, last_triggered, created_at) VALUES (?, ?, ?, ?, ?, 1, "
                "?, '2025-03-01T08:00:00Z')",
                i % (kPatients * 2) + 1, i % kPatients + 1, "Refill reminder",
                due ? "09:00" : "18:00", due ? "daily" : notDue[i % 5], lastTriggered);
        }
        (void)tx->commit();
    }
};

Data& data() {
    static Data d;
    return d;
}

// Outcomes recorded through the service, once: a quarter of the due calls reached, and an
// eighth tried without an answer and recalled.
void recordOutcomes() {
    static bool done = false;
    if (done) return;
    done = true;
    CallService calls([] { return kNow - std::chrono::hours(1); },
                      [] { return std::string("bench@pharmacy.test"); });
    for (int i = 0; i < kReminders; i += kDueEvery) {
        const int64_t reminder = i + 1, patient = i % kPatients + 1;
        if ((i / kDueEvery) % kReachedEvery == 0)
            (void)calls.RecordCallOutcome({patient, reminder, "Reached", "", ""});
        else if ((i / kDueEvery) % 8 == 1)
            (void)calls.RecordCallOutcome({patient, reminder, "No answer", "", "2h"});
    }
}

void BM_GetTodaysCalls(benchmark::State& state) {
    data();
    recordOutcomes();
    CallService calls([] { return kNow; });
    for (auto _ : state) {
        auto list = calls.GetTodaysCalls();
        if (!list || list->size() != kDue - kDue / kReachedEvery) state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_GetTodaysCalls)->Unit(benchmark::kMillisecond);

void BM_BareReminderQuery(benchmark::State& state) {
    Data& d = data();
    sqlite3* handle = d.db->rawHandle();
    // The services' own reading of reminders, run bare.
    const std::string sql =
        reminder_rows::withTail("WHERE r.is_active = 1 OR r.last_triggered >= ?");
    timeBareQuery(state, handle, sql.c_str(), kStartOfToday, kReminders);
}
BENCHMARK(BM_BareReminderQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
