// Patient records at 50,000 patients with three medications each: the list, a three-letter
// search and the active-medication count, each against the same query stepped through the
// SQLite C API on the same data; and a registration with three items (one commit) against
// a bare transaction inserting the same 1 + 3 + 6 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/time_text.h"
#include "fresh_store.h"
#include "records/medication.h"
#include "records/patient.h"

namespace {

using namespace dosarin;

constexpr int kPatients = 50'000;
// One of the three is open-ended, one has ended and one ends far ahead, so two per patient count
// as active: 100,000 over the 50,000 patients.
constexpr int kMedicationsEach = 3;
const char* kFirstNames[] = {"Ama",    "Kofi", "Yaw",   "Abena", "Kwame", "Efua",
                             "Akosua", "Kojo", "Adwoa", "Kwesi", "Esi",   "Kwabena",
                             "Afua",   "Mary", "John",  "Grace"};
const char* kLastNames[] = {"Mensah", "Owusu", "Boateng", "Asante",   "Osei",    "Addo",   "Amoah",
                            "Darko",  "Ansah", "Appiah",  "Frimpong", "Sarpong", "Tetteh", "Quaye"};

struct Data : FreshStore {
    // Kept here and not in a benchmark because the library may call a benchmark function several
    // times while it settles the iteration count. Both inserting benchmarks draw from this one
    // counter, so a rerun carries on with new numbers.
    int64_t nextPhone = 0;

    Data() {
        // One transaction holds all 200,000 rows, so filling the store costs a single commit
        // instead of one per insert.
        auto tx = db->begin(true);
        for (int i = 0; i < kPatients; ++i) {
            // Adding 100000 keeps the width fixed: i = 0 gives 0244100000 and i = 49999 gives
            // 0244149999, ten digits each and no two alike.
            std::string phone = "0244" + std::to_string(100000 + i);
            auto sealed = EncryptField(phone);
            // The first name changes with each row and the last name every 16 rows, so i = 17 is
            // Kofi Owusu and the pairs repeat after 224 rows. The minute runs from 10 to 59, so
            // 1,000 patients share each updated_at and the list's sort has many ties.
            auto p = tx->exec(
                "INSERT INTO patients (first_name, last_name, phone, phone_encrypted, phone_hash, "
                "pharmacy_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'PH-1', ?, ?)",
                kFirstNames[i % 16], kLastNames[(i / 16) % 14], maskPhone(phone), *sealed,
                HashField(phone), "2025-03-01T08:00:00Z",
                "2025-03-01T08:" + std::to_string(10 + i % 50) + ":00Z");
            // m = 0 stores an empty end date, m = 1 one in 2020 and m = 2 one in 2999. The count
            // benchmarks rely on exactly this split.
            for (int m = 0; m < kMedicationsEach; ++m) {
                (void)tx->exec(
                    "INSERT INTO medications (patient_id, name, dosage, frequency, start_date, "
                    "end_date, created_at) VALUES (?, 'AMLODIPINE 5MG TAB', '30 Tablets', "
                    "'daily', '2025-03-01', ?, '2025-03-01T08:00:00Z')",
                    p->lastInsertId, m == 0 ? "" : (m == 1 ? "2020-01-01" : "2999-01-01"));
            }
        }
        (void)tx->commit();
    }
};

Data& data() {
    // Built on the first call and shared by all benchmarks in this program. Those that insert
    // patients are registered last, because the list and count benchmarks expect exactly the
    // filled rows. Moving an inserting one ahead of them would make their checks fail.
    static Data d;
    return d;
}

// Steps a query to the end, touching every column as text; returns the row count.
int64_t stepAll(sqlite3_stmt* stmt, int columns) {
    int64_t rows = 0;
    // Anything other than a row ends the loop, an error included, so a failed read shows up as a
    // short count that callers can compare with the number expected.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
        ++rows;
    }
    // Resetting rewinds the prepared statement, so the next iteration can step it again without
    // parsing the SQL anew.
    sqlite3_reset(stmt);
    return rows;
}

void BM_GetPatients(benchmark::State& state) {
    // Called for its side effect: it fills the store before timing starts and opens the shared
    // database the service works on.
    data();
    PatientService service;
    for (auto _ : state) {
        auto list = service.GetPatients();
        if (!list || list->size() != kPatients) state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_GetPatients)->Unit(benchmark::kMillisecond);

void BM_BareGetPatients(benchmark::State& state) {
    // The handle belongs to the Database object, so this function finalizes its own statement but
    // does not close the connection.
    sqlite3* handle = data().db->rawHandle();
    sqlite3_stmt* stmt = nullptr;
    // Prepared outside the loop, so the baseline contains stepping, sorting and reading columns
    // but no SQL parsing.
    sqlite3_prepare_v2(handle,
                       "SELECT id, first_name, last_name, phone, address, date_of_birth, "
                       "pharmacy_id, created_at, updated_at FROM patients ORDER BY updated_at DESC",
                       -1, &stmt, nullptr);
    for (auto _ : state)
        if (stepAll(stmt, 9) != kPatients) state.SkipWithError("wrong list");
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareGetPatients)->Unit(benchmark::kMillisecond);

// The bare query plus what any reader owes the page: text copies and the reading rule for
// the two date-time columns. The difference to GetPatients is the service's own mapping.
void BM_BareGetPatientsWithReadingRule(benchmark::State& state) {
    sqlite3* handle = data().db->rawHandle();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle,
                       "SELECT id, first_name, last_name, phone, address, date_of_birth, "
                       "pharmacy_id, created_at, updated_at FROM patients ORDER BY updated_at DESC",
                       -1, &stmt, nullptr);
    for (auto _ : state) {
        int64_t rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Starts at 1 because column 0 is the integer id. Columns 7 and 8 are created_at and
            // updated_at, the two that go through normalizeDateTime.
            for (int c = 1; c < 9; ++c) {
                // SQLite's text pointer holds only until the next step or reset, so the value is
                // copied, with its length taken from sqlite3_column_bytes.
                std::string value(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                  static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
                if (c >= 7) value = normalizeDateTime(value);
                benchmark::DoNotOptimize(value);
            }
            ++rows;
        }
        sqlite3_reset(stmt);
        if (rows != kPatients) state.SkipWithError("wrong list");
    }
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareGetPatientsWithReadingRule)->Unit(benchmark::kMillisecond);

void BM_SearchPatients(benchmark::State& state) {
    data();
    PatientService service;
    for (auto _ : state) {
        auto list = service.SearchPatients("ama");
        if (!list || list->empty()) state.SkipWithError("nothing found");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_SearchPatients)->Unit(benchmark::kMillisecond);

void BM_BareSearchPatients(benchmark::State& state) {
    sqlite3* handle = data().db->rawHandle();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle,
                       "SELECT id, first_name, last_name, phone, address, date_of_birth, "
                       "pharmacy_id, created_at, updated_at FROM patients WHERE first_name LIKE ? "
                       "OR last_name LIKE ? OR phone LIKE ? ORDER BY updated_at DESC",
                       -1, &stmt, nullptr);
    for (auto _ : state) {
        // LIKE ignores ASCII case, so the pattern finds the first name Ama, every sixteenth
        // patient or 3,125 rows. The leading percent sign rules out an index range, so the table
        // is scanned. The literal outlives the statement, which is what SQLITE_STATIC requires.
        for (int i = 1; i <= 3; ++i) sqlite3_bind_text(stmt, i, "%ama%", -1, SQLITE_STATIC);
        if (stepAll(stmt, 9) == 0) state.SkipWithError("nothing found");
    }
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareSearchPatients)->Unit(benchmark::kMillisecond);

void BM_GetActiveMedicationCount(benchmark::State& state) {
    data();
    MedicationService service;
    for (auto _ : state) {
        auto n = service.GetActiveMedicationCount();
        // A wrong total means the service and the stored end dates disagree on what is active, or
        // that patients were added before this ran.
        if (!n || *n != 2 * kPatients) state.SkipWithError("wrong count");
    }
}
BENCHMARK(BM_GetActiveMedicationCount)->Unit(benchmark::kMillisecond);

void BM_BareActiveMedicationCount(benchmark::State& state) {
    sqlite3* handle = data().db->rawHandle();
    sqlite3_stmt* stmt = nullptr;
    // End dates are text in year-month-day form, so comparing them as strings orders them by date.
    // The empty string has to be tested separately, since it sorts before any date. SQLite's
    // date('now') is in UTC.
    sqlite3_prepare_v2(
        handle, "SELECT COUNT(*) FROM medications WHERE end_date = '' OR end_date >= date('now')",
        -1, &stmt, nullptr);
    for (auto _ : state) {
        if (sqlite3_step(stmt) != SQLITE_ROW || sqlite3_column_int64(stmt, 0) != 2 * kPatients)
            state.SkipWithError("wrong count");
        // The single row leaves the statement mid-read, and the reset ends that read.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareActiveMedicationCount)->Unit(benchmark::kMillisecond);

void BM_CreateFullPatient(benchmark::State& state) {
    Data& d = data();
    PatientService service;
    dto::CreateFullPatientRequest req;
    req.name = "Mary Ann Smith";
    req.gender = "Female";
    req.caregiver = dto::CaregiverInput{"John Smith", "0201112222", "Male", "Son"};
    dto::MedicationInput rx;
    rx.prescribed_by = "Dr. Owusu";
    // Three equal items of 3 cards with 10 tablets each, 30 tablets for 30 days. The request is
    // built once, and just the phone number changes between iterations.
    for (int i = 0; i < 3; ++i) {
        dto::MedicationItemInput item;
        item.medication_name = "AMLODIPINE 5MG TAB";
        item.cards = 3;
        item.items_per_card = 10;
        item.form_type = "Tablet";
        item.duration = 30;
        item.is_refillable = true;
        rx.items.push_back(item);
    }
    req.medication = rx;
    for (auto _ : state) {
        // The counter gives each registration its own number, starting at 08051000000, so the
        // duplicate check on the phone does not turn it away.
        req.phone_number = "0805" + std::to_string(1000000 + d.nextPhone++);
        auto r = service.CreateFullPatient(req);
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
BENCHMARK(BM_CreateFullPatient)->Unit(benchmark::kMicrosecond);

// The duplicate check of a registration on its own: a look-up of one phone hash.
void BM_DuplicateCheck(benchmark::State& state) {
    sqlite3* handle = data().db->rawHandle();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM patients WHERE phone_hash = ?", -1, &stmt,
                       nullptr);
    // This number is outside the 0244, 0805 and 0556 ranges used here, so the look-up must count
    // zero. Hashing it before the loop leaves only the query in the timing, and the string lives
    // long enough for SQLITE_STATIC.
    const std::string hash = HashField("0599999999");
    for (auto _ : state) {
        sqlite3_bind_text(stmt, 1, hash.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_ROW || sqlite3_column_int64(stmt, 0) != 0)
            state.SkipWithError("wrong count");
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_DuplicateCheck)->Unit(benchmark::kMicrosecond);

void BM_BareRegistrationTransaction(benchmark::State& state) {
    Data& d = data();
    sqlite3* handle = d.db->rawHandle();
    sqlite3_stmt* patient = nullptr;
    sqlite3_stmt* medication = nullptr;
    sqlite3_stmt* reminder = nullptr;
    sqlite3_prepare_v2(handle,
                       "INSERT INTO patients ( first_name, last_name, phone, phone_encrypted, "
                       "phone_hash, gender, caregiver_name, caregiver_phone, "
                       "caregiver_relationship, pharmacy_id, created_at, updated_at ) VALUES (?, "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &patient, nullptr);
    sqlite3_prepare_v2(handle,
                       "INSERT INTO medications ( patient_id, name, dosage, frequency, "
                       "start_date, created_at, duration, is_refillable, prescribed_by ) VALUES "
                       "(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &medication, nullptr);
    sqlite3_prepare_v2(handle,
                       "INSERT INTO reminders ( medication_id, patient_id, title, reminder_time, "
                       "repeat_pattern, is_active, created_at ) VALUES (?, ?, ?, ?, ?, 1, ?)",
                       -1, &reminder, nullptr);
    const char* stamp = "2025-03-01T08:00:00Z";
    // Callers pass literals and temporaries that are gone before the statement is stepped, so
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT);
    };
    for (auto _ : state) {
        std::string phone = "0556" + std::to_string(d.nextPhone++);
        // IMMEDIATE takes the write lock at the start instead of at the first insert, and all ten
        // rows then share one commit.
        sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        text(patient, 1, "Mary");
        text(patient, 2, "Ann Smith");
        text(patient, 3, maskPhone(phone));
        text(patient, 4, phone);
        // Parameters 4 and 5 are phone_encrypted and phone_hash. Both get the plain number, so the
        // baseline contains no encryption or hashing, while the hash column still differs from row
        // to row.
        text(patient, 5, phone);
        for (int i = 6; i <= 10; ++i) text(patient, i, "x");
        text(patient, 11, stamp);
        text(patient, 12, stamp);
        sqlite3_step(patient);
        sqlite3_reset(patient);
        // Has to be read before the medications go in, because SQLite keeps just the latest row id
        // per connection.
        int64_t patientId = sqlite3_last_insert_rowid(handle);
        for (int m = 0; m < 3; ++m) {
            sqlite3_bind_int64(medication, 1, patientId);
            // Fills name, dosage, frequency, start_date and created_at with one text, as the
            // baseline needs the columns written and not meaningful values.
            for (int i = 2; i <= 6; ++i) text(medication, i, "AMLODIPINE 5MG TAB");
            sqlite3_bind_int64(medication, 7, 30);
            sqlite3_bind_int64(medication, 8, 1);
            text(medication, 9, "Dr. Owusu");
            sqlite3_step(medication);
            sqlite3_reset(medication);
            // Saved before the reminder inserts overwrite the connection's last row id, since both
            // reminders refer to this medication.
            int64_t medicationId = sqlite3_last_insert_rowid(handle);
            // Two reminders for each of three medications give the six reminder rows, next to one
            // patient and three medications.
            for (int r = 0; r < 2; ++r) {
                sqlite3_bind_int64(reminder, 1, medicationId);
                sqlite3_bind_int64(reminder, 2, patientId);
                text(reminder, 3, "Follow-up: AMLODIPINE 5MG TAB");
                text(reminder, 4, "08:00");
                text(reminder, 5, "2025-03-04");
                text(reminder, 6, stamp);
                sqlite3_step(reminder);
                sqlite3_reset(reminder);
            }
        }
        if (sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            state.SkipWithError("commit failed");
    }
    // SQLite will not fully close a connection that still has open statements, so these go before
    // the shared store is torn down at program exit.
    sqlite3_finalize(patient);
    sqlite3_finalize(medication);
    sqlite3_finalize(reminder);
}
BENCHMARK(BM_BareRegistrationTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
