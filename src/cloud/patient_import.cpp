// The merge of the pharmacy's patients from the sign-in answer into the local store.
// Patients match by phone hash (then updated), medications by patient, name and dosage,
// reminders by patient and title (then left alone); everything written is marked as
// synchronised with the import's one time stamp. Nothing local is deleted.
//
// Writes are grouped in transactions of a batch of patients, each taken with the write lock
// at once; a kill during the import leaves whole batches only. A failing statement inside a
// batch is skipped as it would be alone, so rows already written stay.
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
#include "core/database.h"
#include "core/field_protection.h"
#include "core/log.h"
#include "core/time_text.h"

namespace dosarin {
namespace {

// Large enough that commits are a small share of the import, small enough that the
// connection is not held from other callers for long (a fraction of a second).
constexpr size_t kPatientsPerTransaction = 5000;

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
void importOne(Executor& db, const ApiPatient& p, const std::string& pharmacyId,
               const std::string& now, int64_t& owners) {
    logf("[Auth.Import] importing patient {} {}", p.first_name, p.last_name);
    auto sealed = EncryptField(p.phone);
    if (!sealed) {
        logf("[Auth.Import] encryption error for patient {}: {}", p.first_name,
             sealed.error().message);
        return;
    }
    const std::string hash = HashField(p.phone);
    const std::string masked = maskPhone(p.phone);

    std::optional<int64_t> localId;
    (void)db.queryOne(
        "SELECT id FROM patients WHERE phone_hash = ?",
        [&](const Row& row) { localId = row.int64(0); }, hash);
    bool hasNothingYet = false;
    if (!localId) {
        auto inserted = db.exec(
            "INSERT INTO patients (first_name, last_name, phone, phone_encrypted, phone_hash, "
            "pharmacy_id, created_at, updated_at, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            p.first_name, p.last_name, masked, *sealed, hash, pharmacyId, p.created_at, now, now);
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
            "pharmacy_id=?, updated_at=?, synced_at=? WHERE id=?",
            p.first_name, p.last_name, masked, *sealed, pharmacyId, now, now, *localId);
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
        auto inserted = db.exec(
            "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
            "repeat_pattern, is_active, created_at, synced_at) VALUES (0, ?, ?, ?, ?, ?, ?, ?)",
            id, r.title, r.reminder_time, r.repeat_pattern, r.is_active ? 1 : 0, r.created_at, now);
        if (!inserted) continue;
        titles.push_back(r.title);
        if (owners != kUnknownOwners) owners = std::max(owners, id);
    }
}

}  // namespace

Result<> AuthService::importPatientsFromAPI(const std::vector<ApiPatient>& patients,
                                            const std::string& pharmacyId) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const std::string now = formatRfc3339Local(clock_());

    for (size_t start = 0; start < patients.size(); start += kPatientsPerTransaction) {
        const size_t end = std::min(patients.size(), start + kPatientsPerTransaction);
        auto tx = (*db)->begin(true);
        if (!tx) {
            // Without a transaction each statement still takes effect by itself.
            int64_t owners = kUnknownOwners;
            for (size_t i = start; i < end; ++i)
                importOne(**db, patients[i], pharmacyId, now, owners);
            continue;
        }
        int64_t owners = highestOwner(*tx);
        for (size_t i = start; i < end; ++i) importOne(*tx, patients[i], pharmacyId, now, owners);
        if (auto committed = tx->commit(); !committed)
            logf("[Auth.Import] failed to save patients {} to {}: {}", start + 1, end,
                 committed.error().message);
    }
    logf("[Auth.Import] finished importing {} patients", patients.size());
    return {};
}

}  // namespace dosarin
