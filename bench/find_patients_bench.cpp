// The patient list's finder at 50,000 patients: each kind of page the screen asks for (the
// first page by name, a deep page, the first page by latest change, a two-word name search,
// a whole phone number, one letter, a number's last four digits) against the same count and page
// statements stepped through the SQLite C API on the same data and indexes. The finder's goal
// is 1.5 times its bare baseline at most, and a whole phone number within 10 ms.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/field_protection.h"
#include "core/phone.h"
#include "fresh_store.h"
#include "records/patient.h"

namespace {

using namespace dosarin;

constexpr int kPatients = 50'000;
const char* kFirstNames[] = {"Babatunde", "Chidi",  "Ngozi",     "Ọlá",     "Adébáyọ̀", "Emeka",
                             "Funmilayo", "Ifeoma", "Kelechi",   "Tunde",   "Yetunde", "Aisha",
                             "Ibrahim",   "Zainab", "Oluwaseun", "Chiamaka"};
const char* kLastNames[] = {"Okoro",   "Adeyemi", "Eze",      "Okafor", "Ọ̀ṣun",    "Balogun",
                            "Nwosu",   "Bello",   "Okonkwo",  "Ibekwe", "Adébáyọ̀", "Danjuma",
                            "Uchenna", "Lawal",   "Ogunleye", "Obi",    "Musa"};

std::string phoneOf(int i) {
    return "+234803" + std::to_string(1000000 + i);
}

struct Data : FreshStore {
    Data() {
        auto tx = db->begin(true);
        for (int i = 0; i < kPatients; ++i) {
            const std::string phone = phoneOf(i);
            auto sealed = EncryptField(phone);
            (void)tx->exec(
                "INSERT INTO patients (first_name, last_name, phone, phone_encrypted, phone_hash, "
                "caregiver_name, pharmacy_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, "
                "'PH-1', ?, ?)",
                kFirstNames[i % 16], kLastNames[(i / 16) % 17], maskPhone(phone), *sealed,
                HashField(phone), i % 5 == 0 ? "Grace Okoro" : "", "2025-03-01T08:00:00Z",
                "2025-03-01T08:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 47) +
                    "Z");
        }
        (void)tx->commit();
        // The keys are filled once, by the first finding; not inside the measurements.
        (void)PatientService().FindPatients({"", "name", 25, 1});
    }
};

Data& data() {
    static Data d;
    return d;
}

struct Case {
    PatientQuery query;
    const char* countSql;
    const char* pageSql;
    std::vector<std::string> texts;  // the values both statements take, then limit, offset
};

constexpr const char* kCols =
    "SELECT id, first_name, last_name, phone, address, date_of_birth, pharmacy_id, created_at, "
    "updated_at FROM patients";

std::vector<std::string> phoneHashes(const std::string& typed) {
    std::vector<std::string> out;
    for (const std::string& form : storedPhoneForms(*normalisePhone(typed, "NG")))
        out.push_back(HashField(form));
    out.resize(5, out.front());
    return out;
}

// The word filter as the finder writes it for n words: every word in the name key, or every
// word in the caregiver's, or the text in the masked phone; with the text index's query first
// where the finder uses it.
std::string wordFilter(int n, bool indexed) {
    std::string sql = " WHERE ";
    if (indexed)
        sql += "id IN (SELECT rowid FROM patients_search WHERE patients_search MATCH ?" +
               std::to_string(n + 2) + ") AND (";
    for (const char* key : {"sort_key", "caregiver_key"}) {
        sql += '(';
        for (int i = 1; i <= n; ++i)
            sql += std::string(i > 1 ? " AND " : "") + "instr(" + key + ", ?" + std::to_string(i) +
                   ")";
        sql += ") OR ";
    }
    sql += "instr(phone, ?" + std::to_string(n + 1) + ")";
    return indexed ? sql + ")" : sql;
}

Case caseOf(int which) {
    static const std::string c0 = std::string(kCols) + " ORDER BY sort_key, id LIMIT ?1 OFFSET ?2";
    static const std::string c2 =
        std::string(kCols) + " ORDER BY updated_at DESC, id DESC LIMIT ?1 OFFSET ?2";
    // Two words, the first in about a quarter of the rows: read row by row.
    static const std::string c3 =
        std::string(kCols) + wordFilter(2, false) + " ORDER BY sort_key, id LIMIT ?4 OFFSET ?5";
    static const std::string n3 = "SELECT COUNT(*) FROM patients" + wordFilter(2, false);
    static const std::string c4 = std::string(kCols) +
                                  " WHERE phone_hash IN (?1, ?2, ?3, ?4, ?5) ORDER BY sort_key, "
                                  "id LIMIT ?6 OFFSET ?7";
    // One letter: read row by row.
    static const std::string c5 =
        std::string(kCols) + wordFilter(1, false) + " ORDER BY sort_key, id LIMIT ?3 OFFSET ?4";
    static const std::string n5 = "SELECT COUNT(*) FROM patients" + wordFilter(1, false);
    // A number's last four digits, in a few rows: through the text index.
    static const std::string c6 =
        std::string(kCols) + wordFilter(1, true) + " ORDER BY sort_key, id LIMIT ?4 OFFSET ?5";
    static const std::string n6 = "SELECT COUNT(*) FROM patients" + wordFilter(1, true);
    switch (which) {
        case 0:
            return {{"", "name", 25, 1}, "SELECT COUNT(*) FROM patients", c0.c_str(), {}};
        case 1:
            return {{"", "name", 25, 1500}, "SELECT COUNT(*) FROM patients", c0.c_str(), {}};
        case 2:
            return {{"", "updated", 25, 1}, "SELECT COUNT(*) FROM patients", c2.c_str(), {}};
        case 3:
            return {
                {"okoro ba", "name", 25, 1}, n3.c_str(), c3.c_str(), {"okoro", "ba", "okoro ba"}};
        case 4:
            return {{"0803 102 4680", "name", 25, 1},
                    "SELECT COUNT(*) FROM patients WHERE phone_hash IN (?1, ?2, ?3, ?4, ?5)",
                    c4.c_str(),
                    phoneHashes("0803 102 4680")};
        case 5:
            return {{"a", "name", 25, 1}, n5.c_str(), c5.c_str(), {"a", "a"}};
        default:
            return {{"4680", "name", 25, 1},
                    n6.c_str(),
                    c6.c_str(),
                    {"4680", "4680",
                     "(sort_key : \"4680\") OR (caregiver_key : \"4680\") OR phone : \"4680\""}};
    }
}
const char* kNames[] = {"first page by name", "page 1,500 by name", "first page by change",
                        "two words",          "whole phone number", "one letter",
                        "last four digits"};

void BM_FindPatients(benchmark::State& state) {
    data();
    PatientService service;
    const Case c = caseOf(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        auto page = service.FindPatients(c.query);
        if (!page || page->rows.empty()) state.SkipWithError("nothing found");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_FindPatients)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// The same two statements, prepared once, stepped bare: every column of the page as text.
void BM_BareFindPatients(benchmark::State& state) {
    sqlite3* handle = data().db->rawHandle();
    const Case c = caseOf(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* page = nullptr;
    sqlite3_prepare_v2(handle, c.countSql, -1, &count, nullptr);
    sqlite3_prepare_v2(handle, c.pageSql, -1, &page, nullptr);
    const int n = static_cast<int>(c.texts.size());
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            sqlite3_bind_text(count, i + 1, c.texts[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(page, i + 1, c.texts[i].c_str(), -1, SQLITE_STATIC);
        }
        int64_t total = 0;
        if (sqlite3_step(count) == SQLITE_ROW) total = sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
        sqlite3_bind_int64(page, n + 1, c.query.page_size);
        sqlite3_bind_int64(page, n + 2, (c.query.page - 1) * c.query.page_size);
        int64_t rows = 0;
        while (sqlite3_step(page) == SQLITE_ROW) {
            for (int col = 0; col < 9; ++col)
                benchmark::DoNotOptimize(sqlite3_column_text(page, col));
            ++rows;
        }
        sqlite3_reset(page);
        if (rows == 0 || total == 0) state.SkipWithError("nothing found");
    }
    sqlite3_finalize(count);
    sqlite3_finalize(page);
}
BENCHMARK(BM_BareFindPatients)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// A store from an older version: every patient without the name keys, which the first finding
// fills (the finder's safety net; an import leaves none to fill). Against the same rows given
// keys by one bare UPDATE with SQLite's lower() in place of the folding, through the same
// indexes and text-index triggers. Each round first empties every key, untimed.
void emptyKeys(benchmark::State& state) {
    state.PauseTiming();
    (void)data().db->exec("UPDATE patients SET sort_key = NULL, caregiver_key = NULL");
    state.ResumeTiming();
}

void BM_FillNameKeys(benchmark::State& state) {
    PatientService service;
    for (auto _ : state) {
        emptyKeys(state);
        auto page = service.FindPatients({"", "name", 25, 1});
        if (!page || page->rows.empty()) state.SkipWithError("nothing found");
    }
    state.SetLabel("the first finding in a store of 50,000 without keys");
}
BENCHMARK(BM_FillNameKeys)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BareFillNameKeys(benchmark::State& state) {
    sqlite3* handle = data().db->rawHandle();
    for (auto _ : state) {
        emptyKeys(state);
        if (sqlite3_exec(handle,
                         "UPDATE patients SET sort_key = lower(last_name) || char(31) || "
                         "lower(first_name), caregiver_key = lower(caregiver_name) WHERE sort_key "
                         "IS NULL",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            state.SkipWithError(sqlite3_errmsg(handle));
    }
    state.SetLabel("one UPDATE of the same rows");
}
BENCHMARK(BM_BareFillNameKeys)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
