// The merge of the pharmacy's patients from the sign-in answer into the local store.
// Patients match by phone hash (then updated), medications by patient, name and dosage,
// reminders by patient and title (then left alone); everything written is marked as
// synchronised with the import's one time stamp. Nothing local is deleted. A new patient is
// written with the patient list's name keys (core/name_keys.h); the keys still missing at
// the end (a patient renamed here, rows from an older version) are filled before it returns,
// so the list's first look after a sign-in does not do it.
//
// Writes are grouped in transactions of a batch of patients, each taken with the write lock
// at once; a kill during the import leaves whole batches only. A failing statement inside a
// batch is skipped as it would be alone, so rows already written stay.
//
// A reminder new to this computer keeps the cloud's last_triggered; one whose time has already
// come today (by the due rule the scheduler uses) is marked as fallen due at the import, as
// the scheduler would have marked it, without ringing: it is listed among the day's calls.
//
// The import of a sign-in writes each batch only while that sign-in's session is cached:
// a sign-out (or another sign-in) ends it at the next batch, so it never writes into a store
// that has been handed on. Its progress is kept in store_owner until it finishes.
//
// What a patient already has is read once per patient (two lists) instead of one count per
// medication and reminder, and not at all for a patient newer than every patient any
// medication or reminder points to: a new row's id is above that mark only when nothing can
// point to it yet.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "cloud/auth.h"
#include "cloud/local_records.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/log.h"
#include "core/name_keys.h"
#include "core/phone.h"
#include "core/time_text.h"
#include "reminders/due_rule.h"

namespace dosarin {
namespace {

// Outside a transaction another writer may add rows at any time: always read the lists.
constexpr int64_t kUnknownOwners = std::numeric_limits<int64_t>::max();

// The highest patient id that any medication or reminder points to (0 when there are none).
int64_t highestOwner(Executor& db) {
    int64_t highest = 0;
    for (const char* sql :
         {"SELECT MAX(patient_id) FROM medications", "SELECT MAX(patient_id) FROM reminders"}) {
        auto read =
            db.queryOne(sql, [&](const Row& row) { highest = std::max(highest, row.int64(0)); });
        if (!read) return kUnknownOwners;
    }
    return highest;
}

// owners: see highestOwner; raised as this import adds rows.
// The last_triggered and is_active a reminder new to this computer starts with.
std::pair<std::string, bool> startingState(const ApiReminder& r, const due_rule::Moment& m) {
    std::string last = parseDateTime(r.last_triggered) ? r.last_triggered : std::string();
    bool active = r.is_active;
    if (!active || (!last.empty() && last >= m.startOfToday)) return {last, active};
    switch (due_rule::decide(r.repeat_pattern, r.reminder_time, last, m)) {
        case due_rule::Due::no:
            break;
        case due_rule::Due::keepActive:
            last = m.stamp;
            break;
        case due_rule::Due::switchOff:
            last = m.stamp;
            active = false;
            break;
    }
    return {last, active};
}

// The name keys of the patients still without them (renamed by this import, or written by an
// older version), a batch per transaction, so the patient list's first look after the import
// has none to fill. A failure is only logged: the list fills what is left itself.
void fillMissingNameKeys(Database& db, size_t batch) {
    if (auto missing = nameKeysMissing(db); !missing || !*missing) return;
    for (;;) {
        auto tx = db.begin(true);
        auto filled = tx ? fillNameKeys(*tx, batch) : Result<size_t>(std::unexpected(tx.error()));
        auto committed = filled ? tx->commit() : Result<>(std::unexpected(filled.error()));
        if (!committed) {
            logf("[Auth.Import] failed to fill the patient list's name keys: {}",
                 committed.error().message);
            return;
        }
        if (*filled < batch) return;
    }
}

void importOne(Executor& db, const ApiPatient& p, const std::string& pharmacyId,
               const due_rule::Moment& moment, int64_t& owners) {
    const std::string& now = moment.stamp;
    logf("[Auth.Import] importing patient {} {}", p.first_name, p.last_name);
    // The number in E.164 form when it reads as one; a number that does not is kept as the
    // cloud sent it rather than leaving the patient out.
    const std::string number = normalisePhone(p.phone).value_or(p.phone);
    auto phone = protectPhone(number);
    if (!phone) {
        logf("[Auth.Import] encryption error for patient {}: {}", p.first_name,
             phone.error().message);
        return;
    }
    const std::string& hash = phone->hash;
    const std::string& masked = phone->masked;
    const std::string* sealed = &phone->sealed;

    // Patients are matched by phone; one without a phone has no hash, and matches a local
    // patient without a phone of the same names (so a second import adds no copy).
    std::optional<int64_t> localId;
    if (!hash.empty()) {
        // Rows saved before numbers were normalised hold the hash of another form of it.
        std::vector<std::string> hashes;
        for (const std::string& form : storedPhoneForms(number)) hashes.push_back(HashField(form));
        hashes.resize(5, hash);
        (void)db.queryOne(
            "SELECT id FROM patients WHERE phone_hash IN (?, ?, ?, ?, ?) ORDER BY phone_hash = ? "
            "DESC, id LIMIT 1",
            [&](const Row& row) { localId = row.int64(0); }, hashes[0], hashes[1], hashes[2],
            hashes[3], hashes[4], hash);
    } else {
        (void)db.queryOne(
            "SELECT id FROM patients WHERE phone_hash = '' AND COALESCE(phone_encrypted, '') = "
            "'' AND first_name = ? AND last_name = ? ORDER BY id LIMIT 1",
            [&](const Row& row) { localId = row.int64(0); }, p.first_name, p.last_name);
    }
    bool hasNothingYet = false;
    if (!localId) {
        auto inserted = db.exec(
            "INSERT INTO patients (first_name, last_name, phone, phone_encrypted, phone_hash, "
            "pharmacy_id, created_at, updated_at, synced_at, sort_key, caregiver_key) VALUES (?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, '')",
            p.first_name, p.last_name, masked, *sealed, hash, pharmacyId, p.created_at, now, now,
            patientSortKey(p.first_name, p.last_name));
        if (!inserted) {
            logf("[Auth.Import] failed to insert patient {}: {}", p.first_name,
                 inserted.error().message);
            return;
        }
        localId = inserted->lastInsertId;
        hasNothingYet = owners != kUnknownOwners && *localId > owners;
    } else {
        // A failed update does not keep the patient's medications and reminders out.
        (void)db.exec(
            "UPDATE patients SET first_name=?, last_name=?, phone=?, phone_encrypted=?, "
            "phone_hash=?, pharmacy_id=?, updated_at=?, synced_at=? WHERE id=?",
            p.first_name, p.last_name, masked, *sealed, hash, pharmacyId, now, now, *localId);
    }
    const int64_t id = *localId;

    // Medications match by exact name and dosage, reminders by exact title; an unreadable
    // list counts as empty. What this patient gains is added, so repeats in the cloud's own
    // list are left out too.
    std::vector<std::pair<std::string, std::string>> medications;
    if (!hasNothingYet && !p.medications.empty())
        (void)db.query(
            "SELECT name, dosage FROM medications WHERE patient_id=?",
            [&](const Row& row) { medications.emplace_back(row.text(0), row.text(1)); }, id);
    for (const ApiMedication& m : p.medications) {
        auto same = [&](const auto& have) {
            return have.first == m.name && have.second == m.dosage;
        };
        if (std::ranges::any_of(medications, same)) continue;
        auto inserted = db.exec(
            "INSERT INTO medications (patient_id, name, dosage, frequency, start_date, end_date, "
            "refill_date, notes, created_at, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, m.name, m.dosage, m.frequency, m.start_date, m.end_date, m.refill_date, m.notes,
            m.created_at, now);
        if (!inserted) continue;
        medications.emplace_back(m.name, m.dosage);
        if (owners != kUnknownOwners) owners = std::max(owners, id);
    }

    std::vector<std::string> titles;
    if (!hasNothingYet && !p.reminders.empty())
        (void)db.query(
            "SELECT title FROM reminders WHERE patient_id=?",
            [&](const Row& row) { titles.push_back(row.text(0)); }, id);
    for (const ApiReminder& r : p.reminders) {
        if (std::ranges::find(titles, r.title) != titles.end()) continue;
        auto [lastTriggered, active] = startingState(r, moment);
        auto inserted = db.exec(
            "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
            "repeat_pattern, is_active, last_triggered, created_at, synced_at) VALUES (0, ?, ?, "
            "?, ?, ?, NULLIF(?, ''), ?, ?)",
            id, r.title, r.reminder_time, r.repeat_pattern, active ? 1 : 0, lastTriggered,
            r.created_at, now);
        if (!inserted) continue;
        titles.push_back(r.title);
        if (owners != kUnknownOwners) owners = std::max(owners, id);
    }
}

}  // namespace

Result<> AuthService::importPatientsFromAPI(const std::vector<ApiPatient>& patients,
                                            const std::string& pharmacyId) {
    auto imported = importForSession(patients, pharmacyId, 0);
    if (!imported) return std::unexpected(imported.error());
    return {};
}

Result<bool> AuthService::importForSession(const std::vector<ApiPatient>& patients,
                                           const std::string& pharmacyId, int64_t sessionRow) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const due_rule::Moment moment = due_rule::momentOf(clock_());
    auto sessionEnded = [&](Executor& on) {
        if (sessionRow == 0) return false;
        auto found = on.queryOne(
            "SELECT 1 FROM auth_cache WHERE id = ?", [](const Row&) {}, sessionRow);
        return found && !*found;
    };
    auto stopped = [&](size_t done) {
        logf("[Auth.Import] the session ended: import stopped after {} of {} patients", done,
             patients.size());
        return false;
    };

    const size_t batch = std::max<size_t>(importBatch_, 1);
    for (size_t start = 0; start < patients.size(); start += batch) {
        const size_t end = std::min(patients.size(), start + batch);
        auto tx = (*db)->begin(true);
        if (!tx) {
            // Without a transaction each statement still takes effect by itself.
            if (sessionEnded(**db)) return stopped(start);
            int64_t owners = kUnknownOwners;
            for (size_t i = start; i < end; ++i)
                importOne(**db, patients[i], pharmacyId, moment, owners);
            continue;
        }
        // Checked inside the batch's own transaction: a sign-out comes either before the
        // check or after the commit, never in between.
        if (sessionEnded(*tx)) return stopped(start);
        int64_t owners = highestOwner(*tx);
        for (size_t i = start; i < end; ++i)
            importOne(*tx, patients[i], pharmacyId, moment, owners);
        if (sessionRow != 0) {
            const bool last = end == patients.size();
            (void)writeImportProgress(*tx, last ? 0 : static_cast<int64_t>(patients.size()),
                                      last ? 0 : static_cast<int64_t>(end));
        }
        if (auto committed = tx->commit(); !committed)
            logf("[Auth.Import] failed to save patients {} to {}: {}", start + 1, end,
                 committed.error().message);
    }
    // An answer without patients has nothing left to bring in.
    if (patients.empty() && sessionRow != 0) (void)writeImportProgress(**db, 0, 0);
    fillMissingNameKeys(**db, batch);
    logf("[Auth.Import] finished importing {} patients", patients.size());
    return true;
}

}  // namespace dosarin
