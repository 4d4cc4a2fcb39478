// The Calls screen's back-end at 50,000 patients, 100,000 reminders (a follow-up and a
// course-end reminder per medication, the course ends spread over 60 days past and 30 to
// come) and 200,000 call records over 90 days: the late list's first page against its bare
// statement (the same SQL on the same indexes, every column read through the SQLite C API),
// the report over 30 days, and the CSV export of a 10,000-row history.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "calls/call_service.h"
#include "core/database.h"
#include "core/time_text.h"
#include "fresh_store.h"

namespace {

using namespace dosarin;

constexpr int kPatients = 50'000;
constexpr int kCalls = 200'000;
// Monday 2025-03-03 12:00 UTC.
const TimePoint kNow = parseDateTime("2025-03-03T12:00:00Z")->toTimePoint();
// Must be the UTC date of kNow: the seeded rows and the bare statement use this text, while the
// services work from the clock, so the two have to be changed together.
const std::string kToday = "2025-03-03";

// Fills the store in one transaction, with fixed formulas instead of random numbers, so that every
// run measures the same rows. The loop number i serves as the id of both the patient and the
// medication, which relies on a new store numbering its rows from 1.
struct Data : FreshStore {
    int64_t lateTotal = 0;
    Data() {
        auto tx = db->begin(true);
        for (int i = 1; i <= kPatients; ++i) {
            (void)tx->exec(
                "INSERT INTO patients (first_name, last_name, phone) VALUES (?, ?, '0244***1234')",
                "Patient", std::to_string(i));
            (void)tx->exec(
                "INSERT INTO medications (patient_id, name, created_at) VALUES (?, 'AMLODIPINE "
                "5MG TAB', '2024-12-01T09:00:00Z')",
                i);
            // Course ends run from 30 days ahead to 59 days past: i = 90 gives 2025-04-02, i = 30
            // gives today and i = 89 gives 2025-01-03.
            const std::string end = *addCalendarDays(kToday, 30 - i % 90);
            // Dates written year first compare as text in calendar order. An end up to and
            // including today counts as rung, so its reminder is stored inactive with a
            // last_triggered time; a later one stays active with none.
            const bool rang = end <= kToday;
            (void)tx->exec(
                "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
                "repeat_pattern, is_active, last_triggered, created_at) VALUES (?, ?, "
                "'Follow-up: AMLODIPINE 5MG TAB', '09:00', '2024-12-04', 0, "
                "'2024-12-04T09:00:05Z', '2024-12-01T09:00:00Z')",
                i, i);
            (void)tx->exec(
                "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
                "repeat_pattern, is_active, last_triggered, created_at) VALUES (?, ?, "
                "'Refill needed: AMLODIPINE 5MG TAB', '09:00', ?, ?, ?, "
                "'2024-12-01T09:00:00Z')",
                i, i, end, rang ? 0 : 1,
                rang ? std::optional(end + "T09:00:05Z") : std::optional<std::string>());
        }
        const char* outcomes[] = {"No answer", "Reached", "Call back later", "No answer",
                                  "Wrong number"};
        for (int k = 0; k < kCalls; ++k) {
            // 7919 shares no factor with 50,000, so each run of 50,000 calls reaches every patient
            // once, and the 200,000 calls give every patient four. The first three go to patients
            // 1, 7920 and 15839.
            const int patient = static_cast<int>((static_cast<int64_t>(k) * 7919) % kPatients) + 1;
            const std::string day = *addCalendarDays(kToday, -(k % 90));
            char time[16];
            // Times lie between 08:00 and 17:59: k = 95 gives T13:35:00Z, on the day five days
            // before today. The ten characters and the closing zero fit in the 16 bytes.
            std::snprintf(time, sizeof time, "T%02d:%02d:00Z", 8 + k % 10, k % 60);
            (void)tx->exec(
                "INSERT INTO call_outcomes (patient_id, reminder_id, outcome, account_email, "
                "created_at) VALUES (?, 0, ?, 'bench@pharmacy.test', ?)",
                patient, outcomes[k % 5], day + time);
        }
        (void)tx->commit();
        (void)db->exec("ANALYZE");
        // The late list is worked out once, at its first reading, and kept up to date by the
        // writes after; not inside the measurements.
        (void)CallService([] { return kNow; }).GetLateList(0, 1);
    }
};

// The store is built at the first call and shared by the benchmarks here, so each of them calls
// this before its timed loop.
Data& data() {
    static Data d;
    return d;
}

// The fixed clock keeps the late list and the report the same on whatever day the benchmark runs.
CallService service() {
    return CallService([] { return kNow; }, [] { return std::string("bench@pharmacy.test"); });
}

void BM_LateListFirstPage(benchmark::State& state) {
    data();
    CallService calls = service();
    for (auto _ : state) {
        auto page = calls.GetLateList(0, 50);
        if (!page || page->entries.size() != 50) state.SkipWithError("wrong page");
        // Set anew at each pass, so the figure printed is the total of the last one.
        state.counters["late"] = static_cast<double>(page ? page->total : 0);
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_LateListFirstPage)->Unit(benchmark::kMillisecond);

// The list's two statements, its count and its page, stepped bare.
void BM_BareLateListQuery(benchmark::State& state) {
    sqlite3* handle = data().db->rawHandle();
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* stmt = nullptr;
    // Both statements are prepared once, outside the timed loop, so the loop measures only
    // binding, stepping and reading.
    sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM late_refills", -1, &count, nullptr);
    sqlite3_prepare_v2(handle, CallService::lateListSql().c_str(), -1, &stmt, nullptr);
    const int columns = sqlite3_column_count(stmt);
    for (auto _ : state) {
        int64_t total = 0;
        if (sqlite3_step(count) == SQLITE_ROW) total = sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
        // Page size, offset and today's date, in the order of lateListSql's parameters. The reset
        // that ends each pass is needed first, because SQLite refuses to bind to a statement that
        // has been stepped since its last reset.
        sqlite3_bind_int64(stmt, 1, 50);
        sqlite3_bind_int64(stmt, 2, 0);
        sqlite3_bind_text(stmt, 3, kToday.c_str(), -1, SQLITE_STATIC);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c)
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
            ++rows;
        }
        sqlite3_reset(stmt);
        if (rows != 50 || total == 0) state.SkipWithError("wrong row count");
    }
    sqlite3_finalize(count);
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareLateListQuery)->Unit(benchmark::kMillisecond);

void BM_ReportLast30Days(benchmark::State& state) {
    data();
    CallService calls = service();
    for (auto _ : state) {
        auto report = calls.GetCallReport();
        if (!report || report->days.size() != 30) state.SkipWithError("no report");
        state.counters["reached_after_late"] =
            static_cast<double>(report ? report->reached_after_late : 0);
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_ReportLast30Days)->Unit(benchmark::kMillisecond);

// The history of four and a half days: 10,000 rows.
void BM_ExportHistory10000Rows(benchmark::State& state) {
    data();
    CallService calls = service();
    const CallHistoryFilter filter{"", "2025-02-27", "2025-03-03"};
    for (auto _ : state) {
        auto csv = calls.ExportCallList("history", filter);
        if (!csv) state.SkipWithError("no export");
        size_t lines = 0;
        // Rows are counted by line ends, less one for the line of headings. A field with a line
        // break in it would add to the count; the seeded values contain none.
        for (char c : *csv) lines += c == '\n';
        state.counters["rows"] = static_cast<double>(lines - 1);
        benchmark::DoNotOptimize(csv);
    }
}
BENCHMARK(BM_ExportHistory10000Rows)->Unit(benchmark::kMillisecond);

void BM_ExportLateList(benchmark::State& state) {
    data();
    CallService calls = service();
    for (auto _ : state) {
        auto csv = calls.ExportCallList("late");
        if (!csv) state.SkipWithError("no export");
        benchmark::DoNotOptimize(csv);
    }
}
BENCHMARK(BM_ExportLateList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
