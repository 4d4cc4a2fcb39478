// The due-reminder selection over 100,000 reminders of which 1% are due, including the
// marking, against the bare candidate query stepped through the SQLite C API on the same
// data.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bare_query.h"
#include "core/config.h"
#include "core/database.h"
#include "core/time_text.h"
#include "fresh_store.h"
#include "reminders/reminder.h"
#include "reminders/reminder_rows.h"

namespace {

using namespace dosarin;

constexpr int kReminders = 100'000;
constexpr int kDueEvery = 100;  // 1% due
// Monday 2025-03-03 09:30 UTC.
const TimePoint kNow = parseDateTime("2025-03-03T09:30:00Z")->toTimePoint();
const char* kStartOfToday = "2025-03-03T00:00:00Z";

struct Data : FreshStore {
    Data() {
        auto tx = db->begin(true);
        // Every row is a candidate (active, never triggered); only every hundredth is due.
        const char* notDue[] = {"daily", "Tuesday", "2025-03-04", "once", "weekly"};
        for (int i = 0; i < kReminders; ++i) {
            bool due = i % kDueEvery == 0;
            (void)tx->exec(
                "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
                "repeat_pattern, "
                "is_active, created_at) VALUES (?, ?, ?, ?, ?, 1, '2025-03-01T08:00:00Z')",
                i % 500, i % 2000, "Refill reminder", due ? "09:00" : "18:00",
                due ? "daily" : notDue[i % 5]);
        }
        (void)tx->commit();
    }
    void unmark() {
        (void)db->exec("UPDATE reminders SET last_triggered=NULL WHERE last_triggered IS NOT NULL");
    }
};

Data& data() {
    static Data d;
    return d;
}

void BM_GetDueReminders(benchmark::State& state) {
    Data& d = data();
    ReminderService service([] { return kNow; });
    for (auto _ : state) {
        state.PauseTiming();
        d.unmark();
        state.ResumeTiming();
        auto due = service.GetDueReminders();
        if (!due || due->size() != kReminders / kDueEvery) state.SkipWithError("wrong selection");
        benchmark::DoNotOptimize(due);
    }
}
BENCHMARK(BM_GetDueReminders)->Unit(benchmark::kMillisecond);

void BM_BareCandidateQuery(benchmark::State& state) {
    Data& d = data();
    sqlite3* handle = d.db->rawHandle();
    // The services' own reading of reminders, run bare.
    const std::string sql = reminder_rows::withTail(
        "WHERE r.is_active = 1 AND (r.last_triggered IS NULL OR r.last_triggered < ?)");
    d.unmark();
    timeBareQuery(state, handle, sql.c_str(), kStartOfToday, kReminders);
}
BENCHMARK(BM_BareCandidateQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
