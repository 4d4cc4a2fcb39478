// The tables, the column additions that bring older databases up to date, and the
// phone-hash back-fill.
//
// Who writes which table (every other file only reads):
//   patients     records/patient.cpp (save, delete), records/registration.cpp,
//                cloud/patient_import.cpp (sign-in merge), cloud/sync.cpp (synced_at only),
//                cloud/local_records.cpp (removal), this file (phone-hash back-fill),
//                core/name_keys.cpp (sort_key and caregiver_key only: the finder's and the
//                import's filling of rows without them)
//   medications  records/medication.cpp, records/registration.cpp, records/patient.cpp
//                (removed with their patient), cloud/patient_import.cpp, cloud/sync.cpp
//                (synced_at only), cloud/local_records.cpp (removal)
//   reminders    reminders/reminder.cpp, reminders/due_reminders.cpp (last_triggered,
//                is_active), records/registration.cpp (the automatic reminders),
//                records/medication.cpp and records/patient.cpp (removed with their
//                medication or patient), cloud/patient_import.cpp, cloud/sync.cpp (synced_at
//                only), cloud/local_records.cpp (removal)
//   auth_cache   cloud/auth.cpp, cloud/local_records.cpp (sign-out, removal)
//   sync_log     cloud/sync.cpp, cloud/local_records.cpp (removal)
//   store_owner  cloud/local_records.cpp (the pharmacy the local records belong to, a
//                verifier of its security code and the sign-in import's progress; one row,
//                written at sign-in and by the import, kept at sign-out, forgotten when the
//                records are removed)
//   call_outcomes     calls/call_service.cpp, calls/call_lists.cpp (removals from the late
//                     list, with their reason), records/patient.cpp (removed with their
//                     patient), cloud/local_records.cpp (removal)
//   phone_reveals     records/patient.cpp (one row per reveal attempt, of the patient's or
//                     the caregiver's number (whose), the attempts one
//                     lock-out refuses in one row with their count; removed with their
//                     patient), cloud/local_records.cpp (removal)
//   reminder_recalls  calls/call_service.cpp, reminders/due_reminders.cpp (rang),
//                     reminders/reminder.cpp, records/medication.cpp and records/patient.cpp
//                     (removed with their reminder), cloud/local_records.cpp (removal)
//   security_code_lockout  core/code_lockout.cpp (one row; a protection of this computer,
//                     kept at sign-out)
//   late_refills, late_refills_as_of  calls/call_lists.cpp (the late list as of a date, kept
//                     up to date before each reading)
//   late_refills_stale  the triggers below (the patients whose late rows are to be worked
//                     out again), calls/call_lists.cpp (emptied once they are)
//   patients_search   the triggers below (the patient finder's text index)
// The call and reveal logs, the recalls and the lockout stay on this computer: nothing uploads
// them, nor the late list or the index, which are worked out from the other tables.
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/field_protection.h"

namespace dosarin {
namespace {

constexpr std::string_view kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS patients ( id INTEGER PRIMARY KEY AUTOINCREMENT, first_name TEXT "
    "NOT NULL, last_name TEXT NOT NULL DEFAULT '', phone TEXT NOT NULL, phone_encrypted TEXT NOT "
    "NULL DEFAULT '', phone_hash TEXT NOT NULL DEFAULT '', gender TEXT DEFAULT 'Unspecified', "
    "address TEXT DEFAULT '', date_of_birth TEXT DEFAULT '', caregiver_name TEXT DEFAULT '', "
    "caregiver_phone TEXT DEFAULT '', caregiver_relationship TEXT DEFAULT '', caregiver_gender "
    "TEXT DEFAULT '', pharmacy_id TEXT NOT NULL DEFAULT '', created_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, synced_at DATETIME DEFAULT "
    "NULL )",
    "CREATE TABLE IF NOT EXISTS medications ( id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id "
    "INTEGER NOT NULL, name TEXT NOT NULL, dosage TEXT NOT NULL DEFAULT '', frequency TEXT NOT "
    "NULL DEFAULT 'daily', start_date TEXT NOT NULL DEFAULT '', end_date TEXT DEFAULT '', "
    "refill_date TEXT DEFAULT '', duration INTEGER DEFAULT 0, is_refillable INTEGER DEFAULT 0, "
    "prescribed_by TEXT DEFAULT '', notes TEXT DEFAULT '', created_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP, synced_at DATETIME DEFAULT NULL, FOREIGN KEY (patient_id) REFERENCES "
    "patients(id) ON DELETE CASCADE )",
    "CREATE TABLE IF NOT EXISTS reminders ( id INTEGER PRIMARY KEY AUTOINCREMENT, medication_id "
    "INTEGER NOT NULL, patient_id INTEGER NOT NULL, title TEXT NOT NULL, reminder_time TEXT NOT "
    "NULL, repeat_pattern TEXT NOT NULL DEFAULT 'daily', is_active INTEGER NOT NULL DEFAULT 1, "
    "last_triggered DATETIME DEFAULT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "synced_at DATETIME DEFAULT NULL, FOREIGN KEY (medication_id) REFERENCES medications(id) ON "
    "DELETE CASCADE, FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE )",
    "CREATE TABLE IF NOT EXISTS auth_cache ( id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT "
    "NULL, security_code_encrypted TEXT NOT NULL DEFAULT '', session_token TEXT NOT NULL DEFAULT "
    "'', pharmacy_id TEXT NOT NULL DEFAULT '', pharmacy_name TEXT NOT NULL DEFAULT '', "
    "app_auth_code TEXT NOT NULL DEFAULT '', cached_at DATETIME DEFAULT CURRENT_TIMESTAMP )",
    "CREATE TABLE IF NOT EXISTS sync_log ( id INTEGER PRIMARY KEY AUTOINCREMENT, sync_type TEXT "
    "NOT NULL, status TEXT NOT NULL, records_synced INTEGER DEFAULT 0, error_message TEXT DEFAULT "
    "'', synced_at DATETIME DEFAULT CURRENT_TIMESTAMP )",
    "CREATE TABLE IF NOT EXISTS store_owner ( id INTEGER PRIMARY KEY CHECK (id = 1), pharmacy_id "
    "TEXT NOT NULL DEFAULT '', pharmacy_name TEXT NOT NULL DEFAULT '', code_verifier TEXT NOT "
    "NULL DEFAULT '', import_total INTEGER NOT NULL DEFAULT 0, import_done INTEGER NOT NULL "
    "DEFAULT 0 )",
    // Time stamps below are RFC 3339 local text, written by the services (TEXT, so they are
    // read back as written).
    "CREATE TABLE IF NOT EXISTS call_outcomes ( id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id "
    "INTEGER NOT NULL, reminder_id INTEGER NOT NULL DEFAULT 0, outcome TEXT NOT NULL, note TEXT "
    "NOT NULL DEFAULT '', recall_at TEXT NOT NULL DEFAULT '', account_email TEXT NOT NULL "
    "DEFAULT '', created_at TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '' )",
    "CREATE TABLE IF NOT EXISTS phone_reveals ( id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id "
    "INTEGER NOT NULL, revealed_at TEXT NOT NULL, account_email TEXT NOT NULL DEFAULT '', screen "
    "TEXT NOT NULL DEFAULT '', succeeded INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL "
    "DEFAULT '', attempts INTEGER NOT NULL DEFAULT 1, lockout_end_ms INTEGER NOT NULL DEFAULT 0, "
    "whose TEXT NOT NULL DEFAULT 'patient' )",
    // One pending or rung recall per reminder; recall_epoch (Unix seconds) is what the
    // scheduler compares, recall_at what is shown.
    "CREATE TABLE IF NOT EXISTS reminder_recalls ( reminder_id INTEGER PRIMARY KEY, patient_id "
    "INTEGER NOT NULL, recall_at TEXT NOT NULL, recall_epoch INTEGER NOT NULL, rang INTEGER NOT "
    "NULL DEFAULT 0, created_at TEXT NOT NULL )",
    "CREATE TABLE IF NOT EXISTS security_code_lockout ( id INTEGER PRIMARY KEY CHECK (id = 1), "
    "wrong_in_row INTEGER NOT NULL DEFAULT 0, lockouts INTEGER NOT NULL DEFAULT 0, "
    "locked_until_ms INTEGER NOT NULL DEFAULT 0 )",
    // The late list as of as_of (calls/call_lists.cpp): each late medication with the moment
    // it went late. The triggers below name the patients whose rows are to be worked out
    // again; the list does that before it reads, and a whole new day passes the refill dates
    // it brought.
    "CREATE TABLE IF NOT EXISTS late_refills ( medication_id INTEGER PRIMARY KEY, patient_id "
    "INTEGER NOT NULL, reminder_id INTEGER NOT NULL DEFAULT 0, since TEXT NOT NULL )",
    "CREATE TABLE IF NOT EXISTS late_refills_stale ( patient_id INTEGER PRIMARY KEY )",
    "CREATE TABLE IF NOT EXISTS late_refills_as_of ( id INTEGER PRIMARY KEY CHECK (id = 1), "
    "as_of TEXT NOT NULL )",
};

// A rung reminder the late list counts (calls/call_lists.cpp), as a trigger's OLD or NEW row.
std::string lateSource(std::string_view row) {
    const std::string r(row);
    return "(" + r + ".medication_id > 0 AND " + r + ".last_triggered IS NOT NULL AND " + r +
           ".last_triggered != '' AND (" + r + ".title LIKE '%refill%' OR " + r +
           ".title LIKE 'Drug ending soon: %'))";
}

// Every write that can change who is late marks the patients concerned as stale; built-in SQL
// only, so any program that opens the store can still write these tables.
std::vector<std::string> lateTriggers() {
    struct Trigger {
        std::string_view name, event;
        std::string when;
        std::string_view patients;
    };
    constexpr std::string_view kOfMedication =
        "SELECT patient_id FROM medications WHERE id IN (OLD.medication_id, NEW.medication_id)";
    const Trigger triggers[] = {
        {"late_reminder_added", "AFTER INSERT ON reminders", lateSource("NEW"),
         "SELECT patient_id FROM medications WHERE id = NEW.medication_id"},
        {"late_reminder_removed", "AFTER DELETE ON reminders", lateSource("OLD"),
         "SELECT patient_id FROM medications WHERE id = OLD.medication_id"},
        {"late_reminder_changed",
         "AFTER UPDATE OF medication_id, title, reminder_time, repeat_pattern, last_triggered ON "
         "reminders",
         lateSource("OLD") + " OR " + lateSource("NEW"), kOfMedication},
        {"late_medication_added", "AFTER INSERT ON medications", "", "VALUES (NEW.patient_id)"},
        {"late_medication_removed", "AFTER DELETE ON medications", "", "VALUES (OLD.patient_id)"},
        {"late_medication_changed",
         "AFTER UPDATE OF id, patient_id, refill_date, created_at ON medications", "",
         "VALUES (OLD.patient_id), (NEW.patient_id)"},
        {"late_outcome_added", "AFTER INSERT ON call_outcomes",
         "NEW.outcome IN ('Reached', 'Removed from list')", "VALUES (NEW.patient_id)"},
        {"late_outcome_removed", "AFTER DELETE ON call_outcomes",
         "OLD.outcome IN ('Reached', 'Removed from list')", "VALUES (OLD.patient_id)"},
        {"late_outcome_changed", "AFTER UPDATE OF patient_id, outcome, created_at ON call_outcomes",
         "", "VALUES (OLD.patient_id), (NEW.patient_id)"},
        {"late_patient_removed", "AFTER DELETE ON patients", "", "VALUES (OLD.id)"},
    };
    std::vector<std::string> sql;
    for (const Trigger& t : triggers)
        sql.push_back("CREATE TRIGGER IF NOT EXISTS " + std::string(t.name) + " " +
                      std::string(t.event) + (t.when.empty() ? "" : " WHEN " + t.when) +
                      " BEGIN INSERT OR IGNORE INTO late_refills_stale (patient_id) " +
                      std::string(t.patients) + "; END");
    return sql;
}

constexpr std::string_view kColumnAdditions[] = {
    "ALTER TABLE patients ADD COLUMN phone_hash TEXT DEFAULT ''",
    "ALTER TABLE patients ADD COLUMN gender TEXT DEFAULT 'Unspecified'",
    "ALTER TABLE patients ADD COLUMN caregiver_name TEXT DEFAULT ''",
    "ALTER TABLE patients ADD COLUMN caregiver_phone TEXT DEFAULT ''",
    "ALTER TABLE patients ADD COLUMN caregiver_relationship TEXT DEFAULT ''",
    "ALTER TABLE patients ADD COLUMN caregiver_gender TEXT DEFAULT ''",
    "ALTER TABLE medications ADD COLUMN duration INTEGER DEFAULT 0",
    "ALTER TABLE medications ADD COLUMN is_refillable INTEGER DEFAULT 0",
    "ALTER TABLE medications ADD COLUMN prescribed_by TEXT DEFAULT ''",
    "ALTER TABLE auth_cache ADD COLUMN pharmacy_name TEXT DEFAULT ''",
    "ALTER TABLE auth_cache ADD COLUMN app_auth_code TEXT DEFAULT ''",
    "ALTER TABLE store_owner ADD COLUMN code_verifier TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE store_owner ADD COLUMN import_total INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE store_owner ADD COLUMN import_done INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE phone_reveals ADD COLUMN attempts INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE phone_reveals ADD COLUMN lockout_end_ms INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE phone_reveals ADD COLUMN whose TEXT NOT NULL DEFAULT 'patient'",
    // Why a patient was taken off the late list ("Removed from list" rows only).
    "ALTER TABLE call_outcomes ADD COLUMN reason TEXT NOT NULL DEFAULT ''",
    // The patient list's sort and search keys (core/name_keys.h); NULL until written.
    "ALTER TABLE patients ADD COLUMN sort_key TEXT DEFAULT NULL",
    "ALTER TABLE patients ADD COLUMN caregiver_key TEXT DEFAULT NULL",
};

// The patient finder's text index (records/patient_find.cpp): every three letters of each
// patient's keys and masked phone, so a word of three letters or more finds its rows without
// reading the others. Kept by triggers from the patients table: each change of a row writes
// that row's entry afresh from the row as it stands, whatever other trigger ran first. A store
// whose SQLite has no full-text search goes without it; the finder then reads every row.
void createPatientSearch(Database& db) {
    bool existed = false;
    (void)db.queryOne("SELECT 1 FROM sqlite_master WHERE name = 'patients_search'",
                      [&](const Row&) { existed = true; });
    if (!db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS patients_search USING fts5(sort_key, "
                 "caregiver_key, phone, tokenize = 'trigram')"))
        return;
    // How many rows hold each three letters: the finder's guess at how many a word can find.
    (void)db.exec(
        "CREATE VIRTUAL TABLE IF NOT EXISTS patients_search_terms USING fts5vocab("
        "patients_search, 'row')");
    (void)db.exec(
        "CREATE TRIGGER IF NOT EXISTS patients_search_added AFTER INSERT ON patients BEGIN "
        "DELETE FROM patients_search WHERE rowid = NEW.id; INSERT INTO patients_search (rowid, "
        "sort_key, caregiver_key, phone) SELECT id, sort_key, caregiver_key, phone FROM patients "
        "WHERE id = NEW.id; END");
    (void)db.exec(
        "CREATE TRIGGER IF NOT EXISTS patients_search_changed AFTER UPDATE OF id, sort_key, "
        "caregiver_key, phone ON patients BEGIN DELETE FROM patients_search WHERE rowid IN "
        "(OLD.id, NEW.id); INSERT INTO patients_search (rowid, sort_key, caregiver_key, phone) "
        "SELECT id, sort_key, caregiver_key, phone FROM patients WHERE id = NEW.id; END");
    (void)db.exec(
        "CREATE TRIGGER IF NOT EXISTS patients_search_removed AFTER DELETE ON patients BEGIN "
        "DELETE FROM patients_search WHERE rowid = OLD.id; END");
    // A store from before the index: every patient enters it once.
    if (!existed)
        (void)db.exec(
            "INSERT INTO patients_search (rowid, sort_key, caregiver_key, phone) SELECT id, "
            "sort_key, caregiver_key, phone FROM patients");
}

}  // namespace

std::span<const std::string_view> createTableStatements() {
    return kCreateTables;
}

Result<> createTables(Database& db) {
    for (std::string_view sql : kCreateTables) {
        if (auto r = db.exec(sql); !r) return failWrap("failed to create table", r.error());
    }
    // Each addition fails with "duplicate column name" where the column exists already.
    for (std::string_view sql : kColumnAdditions) (void)db.exec(sql);
    // Registration and the sign-in import look patients up by phone hash; without an index
    // each look-up reads the whole table. Not unique: existing databases may hold repeats.
    (void)db.exec("CREATE INDEX IF NOT EXISTS idx_patients_phone_hash ON patients(phone_hash)");
    // The upload and the import read medications and reminders patient by patient.
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_medications_patient_id ON medications(patient_id)");
    (void)db.exec("CREATE INDEX IF NOT EXISTS idx_reminders_patient_id ON reminders(patient_id)");
    // The day's call list reads today's outcomes; a patient's history and deletion read by
    // patient; the scheduler's every check looks for recalls that have come.
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_call_outcomes_created_at ON call_outcomes(created_at)");
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_call_outcomes_patient ON call_outcomes(patient_id, "
        "created_at)");
    // The late list and the call report look, for each medication gone late, for the
    // patient's "Reached" calls and removals since, and for a newer prescription item.
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_call_outcomes_patient_outcome ON call_outcomes("
        "patient_id, outcome, created_at)");
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_medications_patient_created ON medications(patient_id, "
        "created_at)");
    // The call report counts a period's calls by day and outcome and reads its "Reached"
    // calls, from this index alone.
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_call_outcomes_report ON call_outcomes(created_at, "
        "outcome, patient_id)");
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_phone_reveals_patient ON phone_reveals(patient_id, "
        "revealed_at)");
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_reminder_recalls_due ON reminder_recalls(rang, "
        "recall_epoch)");
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_reminder_recalls_patient ON reminder_recalls(patient_id)");
    // The patient list pages by name and by latest change; a name that changes, by whichever
    // writer, loses its keys so the list's finder computes them again. Built-in SQL only, so
    // any program that opens the store can still write patients.
    // In name order, with what a search reads beside the key, so rows that do not match are
    // passed over without reading them from the table.
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_patients_finder ON patients(sort_key, id, caregiver_key, "
        "phone)");
    (void)db.exec("CREATE INDEX IF NOT EXISTS idx_patients_updated_at ON patients(updated_at, id)");
    (void)db.exec(
        "CREATE TRIGGER IF NOT EXISTS patients_names_changed AFTER UPDATE OF first_name, "
        "last_name, caregiver_name ON patients WHEN OLD.first_name IS NOT NEW.first_name OR "
        "OLD.last_name IS NOT NEW.last_name OR OLD.caregiver_name IS NOT NEW.caregiver_name "
        "BEGIN UPDATE patients SET sort_key = NULL, caregiver_key = NULL WHERE id = NEW.id; END");
    // The late list works a patient's rows out again from their medications' rung reminders
    // (partial: no other read of reminders finds it, so none changes its order).
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_reminders_rung_medication ON reminders(medication_id) "
        "WHERE medication_id > 0 AND last_triggered IS NOT NULL AND last_triggered != ''");
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_late_refills_since ON late_refills(since, "
        "medication_id)");
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_late_refills_patient ON late_refills(patient_id)");
    // The reminders screen pages every reminder in time-of-day order (ties by id, as the
    // index keeps them).
    (void)db.exec("CREATE INDEX IF NOT EXISTS idx_reminders_time ON reminders(reminder_time)");
    // The switched-on reminders with the columns that say when each rings: the dashboard's
    // count and upcoming reminders and today's calls read this index alone (is_active among
    // its columns, as SQLite before 3.42 reads a partial index alone only when it holds the
    // columns its condition names). Led by id, so a read through it keeps the table's
    // order. Beside it, the reminders rung while switched off (a one-time reminder is
    // switched off as it rings), for today's calls.
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_reminders_active ON reminders(id, patient_id, "
        "reminder_time, repeat_pattern, last_triggered, is_active) WHERE is_active = 1");
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_reminders_rung_inactive ON reminders(last_triggered) "
        "WHERE is_active != 1");
    // What waits to be uploaded, counted for Settings and the dashboard and read by the
    // upload in this order: few rows, found without reading every record.
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_patients_unsynced ON patients(id) WHERE synced_at IS "
        "NULL");
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_medications_unsynced ON medications(patient_id, id) "
        "WHERE synced_at IS NULL");
    (void)db.exec(
        "CREATE INDEX IF NOT EXISTS idx_reminders_unsynced ON reminders(patient_id, id) WHERE "
        "synced_at IS NULL");
    for (const std::string& sql : lateTriggers()) (void)db.exec(sql);
    createPatientSearch(db);
    backfillPhoneHashes(db);
    return {};
}

void backfillPhoneHashes(Database& db) {
    struct Pending {
        int64_t id;
        std::string phoneEncrypted;
    };
    std::vector<Pending> rows;
    auto read = db.query(
        "SELECT id, phone_encrypted FROM patients WHERE phone_hash = '' AND phone_encrypted != ''",
        [&](const Row& row) {
            rows.push_back({row.int64(0), row.text(1)});
        });
    if (!read) return;
    for (const Pending& p : rows) {
        auto phone = DecryptField(p.phoneEncrypted);
        if (!phone || phone->empty()) continue;
        (void)db.exec("UPDATE patients SET phone_hash = ? WHERE id = ?", HashField(*phone), p.id);
    }
}

}  // namespace dosarin
