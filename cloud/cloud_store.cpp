// The cloud service's SQLite file: schema, seeding, merging of uploads, the sign-in list
// and sessions. Every statement binds its inputs.
#include "cloud_store.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "core/local_zone.h"

namespace dosarin::cloud {

namespace {

// Keeps patients with their medications and reminders, and the sign-in sessions, in one SQLite
// file. CloudStore::open prepares the file and marks it through user_version, so tables and seed
// are made once. Seeding and uploads share mergeOne, which updates a matching row or inserts a new
// one inside the caller's transaction; patientsOf turns the rows back into nested JSON. Sessions
// stand apart from patient data, and their expiry is judged by the epoch seconds the caller passes
// in. The statements below run in order, each index after its table.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS patients ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, pharmacy_id TEXT NOT NULL,"
    " first_name TEXT NOT NULL DEFAULT '', last_name TEXT NOT NULL DEFAULT '',"
    " phone TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '',"
    " updated_at TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS patients_by_phone ON patients (pharmacy_id, phone)",
    "CREATE TABLE IF NOT EXISTS medications ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id INTEGER NOT NULL,"
    " name TEXT NOT NULL DEFAULT '', dosage TEXT NOT NULL DEFAULT '',"
    " frequency TEXT NOT NULL DEFAULT '', start_date TEXT NOT NULL DEFAULT '',"
    " end_date TEXT NOT NULL DEFAULT '', refill_date TEXT NOT NULL DEFAULT '',"
    " notes TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '',"
    " updated_at TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS medications_by_patient ON medications (patient_id, name, dosage)",
    "CREATE TABLE IF NOT EXISTS reminders ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id INTEGER NOT NULL,"
    " medication_id TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '',"
    " reminder_time TEXT NOT NULL DEFAULT '', repeat_pattern TEXT NOT NULL DEFAULT '',"
    " is_active INTEGER NOT NULL DEFAULT 1, last_triggered TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS reminders_by_patient ON reminders (patient_id, title)",
    "CREATE TABLE IF NOT EXISTS sessions ("
    " token_hash TEXT PRIMARY KEY, email TEXT NOT NULL, pharmacy_id TEXT NOT NULL,"
    " created_at TEXT NOT NULL, expires_epoch INTEGER NOT NULL DEFAULT 0)",
};

struct SeedFile {
    std::string pharmacy_id;
    std::vector<CloudPatient> patients;
    static constexpr auto jsonFields() {
        return std::tuple{field("pharmacy_id", &SeedFile::pharmacy_id),
                          field("patients", &SeedFile::patients)};
    }
};

// Keeps the creation time sent by the client and falls back to the merge time when it is empty. It
// returns a reference to one of its arguments, so both must outlive the use.
const std::string& orNow(const std::string& stamp, const std::string& now) {
    return stamp.empty() ? now : stamp;
}

// One patient entry with its medications and reminders, inside the caller's transaction.
// Returns true when the entry matched an existing patient.
Result<bool> mergeOne(Executor& tx, const std::string& pharmacyId, const CloudPatient& p,
                      const std::string& now) {
    // 0 means "not found": SQLite's AUTOINCREMENT ids start at 1, so no inserted row has it.
    int64_t patientId = 0;
    // The phone number identifies a patient within a pharmacy. An entry without one is not looked
    // up and is inserted as new, since matching on '' would fold different people into one row.
    if (!p.phone.empty()) {
        // If several rows share the number, the lowest id wins, so repeated uploads keep updating
        // the same row.
        auto found = tx.queryOne(
            "SELECT id FROM patients WHERE pharmacy_id = ? AND phone = ? ORDER BY id LIMIT 1",
            [&](const Row& row) { patientId = row.int64(0); }, pharmacyId, p.phone);
        if (!found) return std::unexpected(found.error());
    }
    const bool matched = patientId != 0;
    if (matched) {
        // created_at is left alone; only the names and updated_at change on a match.
        auto updated = tx.exec(
            "UPDATE patients SET first_name = ?, last_name = ?, updated_at = ? WHERE id = ?",
            p.first_name, p.last_name, now, patientId);
        if (!updated) return std::unexpected(updated.error());
    } else {
        auto inserted = tx.exec(
            "INSERT INTO patients (pharmacy_id, first_name, last_name, phone, created_at,"
            " updated_at) VALUES (?, ?, ?, ?, ?, ?)",
            pharmacyId, p.first_name, p.last_name, p.phone, orNow(p.created_at, now), now);
        if (!inserted) return std::unexpected(inserted.error());
        // The medications and reminders below need the new row's id as their patient_id.
        patientId = inserted->lastInsertId;
    }

    // A medication is the same one when name and dosage both match. If "5 mg" becomes "10 mg", a
    // second row is added and the first stays. Rows the upload does not mention are not deleted.
    for (const CloudMedication& m : p.medications) {
        int64_t medId = 0;
        auto found = tx.queryOne(
            "SELECT id FROM medications WHERE patient_id = ? AND name = ? AND dosage = ?"
            " ORDER BY id LIMIT 1",
            [&](const Row& row) { medId = row.int64(0); }, patientId, m.name, m.dosage);
        if (!found) return std::unexpected(found.error());
        // On a match name and dosage need no update, as they were the search key, and created_at
        // keeps its first value.
        Result<ExecResult> written =
            medId != 0
                ? tx.exec(
                      "UPDATE medications SET frequency = ?, start_date = ?, end_date = ?,"
                      " refill_date = ?, notes = ?, updated_at = ? WHERE id = ?",
                      m.frequency, m.start_date, m.end_date, m.refill_date, m.notes, now, medId)
                : tx.exec(
                      "INSERT INTO medications (patient_id, name, dosage, frequency, start_date,"
                      " end_date, refill_date, notes, created_at, updated_at)"
                      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      patientId, m.name, m.dosage, m.frequency, m.start_date, m.end_date,
                      m.refill_date, m.notes, orNow(m.created_at, now), now);
        if (!written) return std::unexpected(written.error());
    }

    // Reminders are matched by title alone within the patient. Two with the same title in one
    // upload end as one row: the first is inserted, the second finds it and overwrites its fields.
    for (const CloudReminder& r : p.reminders) {
        int64_t reminderId = 0;
        auto found = tx.queryOne(
            "SELECT id FROM reminders WHERE patient_id = ? AND title = ? ORDER BY id LIMIT 1",
            [&](const Row& row) { reminderId = row.int64(0); }, patientId, r.title);
        if (!found) return std::unexpected(found.error());
        Result<ExecResult> written =
            reminderId != 0
                ? tx.exec(
                      "UPDATE reminders SET medication_id = ?, reminder_time = ?,"
                      " repeat_pattern = ?, is_active = ?, last_triggered = ?, updated_at = ?"
                      " WHERE id = ?",
                      r.medication_id, r.reminder_time, r.repeat_pattern, r.is_active,
                      r.last_triggered, now, reminderId)
                : tx.exec(
                      "INSERT INTO reminders (patient_id, medication_id, title, reminder_time,"
                      " repeat_pattern, is_active, last_triggered, created_at, updated_at)"
                      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      patientId, r.medication_id, r.title, r.reminder_time, r.repeat_pattern,
                      r.is_active, r.last_triggered, orNow(r.created_at, now), now);
        if (!written) return std::unexpected(written.error());
    }
    // Tells only whether the patient existed; new medications or reminders under a known patient
    // do not change it.
    return matched;
}

// Replaces every relative day in the seed document, wherever it stands.
void resolveSeedDates(Json& node, std::string_view today) {
    // Works in place on the parsed document. Numbers, booleans and nulls match neither branch and
    // stay as they are.
    if (node.is_string()) {
        node = resolveSeedDate(node.get<std::string>(), today);
    } else if (node.is_structured()) {
        // Iterating a JSON object visits its values, so keys are never rewritten, even one that
        // reads "today".
        for (Json& child : node) resolveSeedDates(child, today);
    }
}

}  // namespace

// Gives the ten-character year-month-day form that resolveSeedDate reads by position.
std::string localToday() {
    // The system's zone calls: under Wine the C library's local time is wrong with a Unix TZ.
    const zone::CivilTime local = zone::localAt(std::time(nullptr));
    char text[16];
    // The remainders bound the width of each number, so the text fits the 16 bytes.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.year % 10000, local.month % 100,
                  local.day % 100);
    return text;
}

// Accepts "today", an optional signed number of days, then an optional tail starting with 'T'. On
// the first of May, "today-1T08:00" becomes the date of 30 April followed by "T08:00". Text that
// does not fit this form comes back unchanged, so it can be run over every string of a document.
std::string resolveSeedDate(std::string_view text, std::string_view today) {
    constexpr std::string_view kToday = "today";
    if (!text.starts_with(kToday)) return std::string(text);
    std::string_view rest = text.substr(kToday.size());
    int offset = 0;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        const char* begin = rest.data() + 1;
        const char* end = rest.data() + rest.size();
        // from_chars takes a minus sign itself, so "today+-3" would pass as -3 without the test
        // for a second sign. For "today+" there is nothing to read: the error is seen first and
        // *begin, which would lie past the end, is not touched.
        auto [stop, ec] = std::from_chars(begin, end, offset);
        // A sign and digits only, and a few centuries at most.
        if (ec != std::errc() || stop == begin || *begin == '-' || *begin == '+' || offset > 100000)
            return std::string(text);
        if (rest[0] == '-') offset = -offset;
        // Drops the sign and the digits: for "-1T08:00" that is two characters, leaving "T08:00".
        rest.remove_prefix(static_cast<size_t>(stop - rest.data()));
    }
    // Catches ordinary words and trailing junk: "todays" and "today+3x" are returned as they came.
    if (!rest.empty() && rest[0] != 'T') return std::string(text);

    int y = 0;
    unsigned m = 0, d = 0;
    // Year, month and day are taken from fixed positions 0, 5 and 8, so the length is checked
    // before these are read.
    if (today.size() != 10 ||
        std::from_chars(today.data(), today.data() + 4, y).ec != std::errc() ||
        std::from_chars(today.data() + 5, today.data() + 7, m).ec != std::errc() ||
        std::from_chars(today.data() + 8, today.data() + 10, d).ec != std::errc()) {
        return std::string(text);
    }
    namespace c = std::chrono;
    const c::year_month_day base{c::year{y} / c::month{m} / c::day{d}};
    // Numbers can parse and still be no date, such as month 13; the day arithmetic below needs a
    // real one.
    if (!base.ok()) return std::string(text);
    // Adding goes through sys_days, a plain count of days, so month ends and leap years come out
    // right: one day after the 31st is the 1st of the next month.
    const c::year_month_day when{c::sys_days{base} + c::days{offset}};
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(when.year()),
                  static_cast<unsigned>(when.month()), static_cast<unsigned>(when.day()));
    return std::string(date) + std::string(rest);
}

std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's struct, whereas gmtime uses a shared one that another thread
    // could overwrite.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Opens or creates the data file and gives it back ready for use. The seed text is parsed only
// when the file has not been set up and holds no patients.
Result<std::unique_ptr<CloudStore>> CloudStore::open(const std::string& path,
                                                     std::string_view seedJson) {
    auto db = openDatabaseAt(path);
    if (!db) return failWrap("cannot open data file " + path, db.error());
    Database& d = **db;
    // Write-ahead logging lets readers go on while an upload is written. SQLite cannot switch to
    // it inside a transaction, so this comes before begin.
    if (auto wal = d.exec("PRAGMA journal_mode=WAL"); !wal) {
        return failWrap("cannot set WAL mode", wal.error());
    }
    (void)d.exec("PRAGMA busy_timeout=5000");

    // SQLite reports user_version 0 for a new file; the set-up below ends by making it 1.
    int64_t version = 0;
    if (auto read =
            d.queryOne("PRAGMA user_version", [&](const Row& row) { version = row.int64(0); });
        !read) {
        return failWrap("cannot read data file " + path, read.error());
    }
    // A file already marked skips creation and seeding, so later changes to the seed do not reach
    // it. The ALTER TABLE after this block runs either way, and its result is ignored because
    // SQLite refuses it when the column is already there.
    if (version == 0) {
        // Tables, seed and version mark belong to one transaction, so the mark is committed only
        // together with what it stands for.
        auto tx = d.begin(true);
        if (!tx) return failWrap("cannot initialise data file", tx.error());
        // IF NOT EXISTS in each statement lets a file that has tables but still version 0 pass
        // through here with its rows kept.
        for (const char* sql : kSchema) {
            if (auto made = tx->exec(sql); !made) {
                return failWrap("cannot create tables", made.error());
            }
        }
        int64_t existing = 0;
        (void)tx->queryOne("SELECT COUNT(*) FROM patients",
                           [&](const Row& row) { existing = row.int64(0); });
        // Patients already in the file take precedence over the seed, so demo entries are not
        // mixed into them.
        if (!seedJson.empty() && existing == 0) {
            auto doc = parseJson(seedJson);
            if (!doc) return failWrap("demo patients are not JSON", doc.error());
            // Must come before fromJson: the records then receive finished dates, and mergeOne
            // stores them like any other text.
            resolveSeedDates(*doc, localToday());
            SeedFile seed;
            if (auto read = fromJson(*doc, seed); !read) {
                return failWrap("demo patients", read.error());
            }
            // Taken once, so all seeded rows carry the same stamp.
            const std::string now = utcNow();
            for (const CloudPatient& p : seed.patients) {
                // Seed entries follow the upload rules, so two with the same phone number become
                // one patient.
                if (auto merged = mergeOne(*tx, seed.pharmacy_id, p, now); !merged) {
                    return failWrap("cannot seed demo patients", merged.error());
                }
            }
        }
        // Last step before the commit; from then on, opening this file skips the block.
        if (auto set = tx->exec("PRAGMA user_version = 1"); !set) {
            return failWrap("cannot initialise data file", set.error());
        }
        if (auto done = tx->commit(); !done) {
            return failWrap("cannot initialise data file", done.error());
        }
    }
    // A data file from before tokens had a lifetime: its sessions count as expired.
    (void)d.exec("ALTER TABLE sessions ADD COLUMN expires_epoch INTEGER NOT NULL DEFAULT 0");
    return std::unique_ptr<CloudStore>(new CloudStore(std::move(*db)));
}

// Merges an upload as a whole: the first failing entry returns its error before commit, so a
// client can send the same upload again.
Result<MergeCounts> CloudStore::mergePatients(const std::string& pharmacyId,
                                              const std::vector<CloudPatient>& patients,
                                              const std::string& now) {
    auto tx = db_->begin(true);
    if (!tx) return std::unexpected(tx.error());
    MergeCounts counts;
    for (const CloudPatient& p : patients) {
        auto matched = mergeOne(*tx, pharmacyId, p, now);
        if (!matched) return std::unexpected(matched.error());
        ++counts.synced;
        // Each entry counts once in synced and once in either merged or created. With three
        // entries, where the first two share a new number and the third is already known, the
        // result is synced 3, created 1, merged 2: the second finds the row the first inserted in
        // the same transaction.
        ++(*matched ? counts.merged : counts.created);
    }
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    // Reached only after the commit, so the counts describe stored data.
    return counts;
}

Result<Json> CloudStore::patientsOf(const std::string& pharmacyId) {
    // Read under one transaction so an upload cannot land between the three reads.
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    Json list = Json::array();
    // Maps a patient's row id to its position in list. Positions stay valid while list grows;
    // pointers to its elements would not.
    std::unordered_map<int64_t, size_t> index;
    auto patients = tx->query(
        "SELECT id, first_name, last_name, phone, created_at FROM patients"
        " WHERE pharmacy_id = ? ORDER BY id",
        [&](const Row& row) {
            // Taken before push_back, when the size equals the position the new entry is about to
            // get: 0 for the first row.
            index[row.int64(0)] = list.size();
            // Ids leave as strings. Both arrays are created empty, so a patient without
            // medications or reminders still has the keys, with [] as value.
            list.push_back(Json{{"id", std::to_string(row.int64(0))},
                                {"pharmacy_id", pharmacyId},
                                {"first_name", row.text(1)},
                                {"last_name", row.text(2)},
                                {"phone", row.text(3)},
                                {"created_at", row.text(4)},
                                {"medications", Json::array()},
                                {"reminders", Json::array()}});
        },
        pharmacyId);
    if (!patients) return std::unexpected(patients.error());

    auto medications = tx->query(
        "SELECT m.id, m.patient_id, m.name, m.dosage, m.frequency, m.start_date, m.end_date,"
        " m.refill_date, m.notes, m.created_at FROM medications m"
        " JOIN patients p ON p.id = m.patient_id WHERE p.pharmacy_id = ? ORDER BY m.id",
        [&](const Row& row) {
            // Rows come ordered by medication id, not grouped by patient, so each looks up its own
            // patient. Within one patient they keep that order.
            auto at = index.find(row.int64(1));
            if (at == index.end()) return;
            list[at->second]["medications"].push_back(
                Json{{"id", std::to_string(row.int64(0))},
                     {"patient_id", std::to_string(row.int64(1))},
                     {"name", row.text(2)},
                     {"dosage", row.text(3)},
                     {"frequency", row.text(4)},
                     {"start_date", row.text(5)},
                     {"end_date", row.text(6)},
                     {"refill_date", row.text(7)},
                     {"notes", row.text(8)},
                     {"created_at", row.text(9)}});
        },
        pharmacyId);
    if (!medications) return std::unexpected(medications.error());

    auto reminders = tx->query(
        "SELECT r.id, r.medication_id, r.patient_id, r.title, r.reminder_time,"
        " r.repeat_pattern, r.is_active, r.last_triggered, r.created_at FROM reminders r"
        " JOIN patients p ON p.id = r.patient_id WHERE p.pharmacy_id = ? ORDER BY r.id",
        [&](const Row& row) {
            // Column 2 is the patient here; column 1 holds medication_id, which is text and no key
            // for the index.
            auto at = index.find(row.int64(2));
            if (at == index.end()) return;
            // is_active is an integer in the table and becomes a JSON boolean: 1 gives true, any
            // other number false.
            list[at->second]["reminders"].push_back(
                Json{{"id", std::to_string(row.int64(0))},
                     {"medication_id", row.text(1)},
                     {"patient_id", std::to_string(row.int64(2))},
                     {"title", row.text(3)},
                     {"reminder_time", row.text(4)},
                     {"repeat_pattern", row.text(5)},
                     {"is_active", row.int64(6) == 1},
                     {"last_triggered", row.text(7)},
                     {"created_at", row.text(8)}});
        },
        pharmacyId);
    if (!reminders) return std::unexpected(reminders.error());
    return list;
}

// Stores a session under the token value it is handed, which must be made the same way as the one
// later given to findSession.
Result<> CloudStore::addSession(const std::string& tokenHash, const std::string& email,
                                const std::string& pharmacyId, const std::string& now,
                                int64_t nowEpoch, int64_t expiresEpoch) {
    // Expired sessions go as new ones come, so the table holds live ones only.
    (void)db_->exec("DELETE FROM sessions WHERE expires_epoch <= ?", nowEpoch);
    // token_hash is the primary key, so a value already present makes the insert fail instead of
    // replacing the other session. The result of the clean-up above is ignored because findSession
    // checks the expiry itself.
    auto added = db_->exec(
        "INSERT INTO sessions (token_hash, email, pharmacy_id, created_at, expires_epoch) VALUES "
        "(?, ?, ?, ?, ?)",
        tokenHash, email, pharmacyId, now, expiresEpoch);
    if (!added) return std::unexpected(added.error());
    return {};
}

// An error means the table could not be read; a successful but empty result means the token is
// unknown or expired. Callers must tell the two apart.
Result<std::optional<SessionOwner>> CloudStore::findSession(const std::string& tokenHash,
                                                            int64_t nowEpoch) {
    std::optional<SessionOwner> owner;
    // The exact complement of the clean-up in addSession: a session expiring at 44200 is found at
    // 44199 but not at 44200, the second from which it may also be deleted.
    auto found = db_->queryOne(
        "SELECT email, pharmacy_id FROM sessions WHERE token_hash = ? AND expires_epoch > ?",
        [&](const Row& row) {
            owner = SessionOwner{row.text(0), row.text(1)};
        },
        tokenHash, nowEpoch);
    if (!found) return std::unexpected(found.error());
    return owner;
}

}  // namespace dosarin::cloud
