// The merge of the pharmacy's patients from the sign-in answer into the local store.
// Patients match by phone hash (then updated), medications by patient, name and dosage,
// reminders by patient and title (then left alone); everything written is marked as
// synchronised with the import's one time stamp. Nothing local is deleted.
//
// Writes are grouped in transactions of a batch of patients, so thousands of patients take
// seconds; a failing statement inside a batch is skipped as it would be alone, so rows
// already written stay.
#include <optional>

#include "cloud/auth.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/log.h"
#include "core/time_text.h"

namespace dosarin {
namespace {

constexpr size_t kPatientsPerTransaction = 200;

void importOne(Executor& db, const ApiPatient& p, const std::string& pharmacyId,
               const std::string& now) {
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
    } else {
        // A failed update does not keep the patient's medications and reminders out.
        (void)db.exec(
            "UPDATE patients SET first_name=?, last_name=?, phone=?, phone_encrypted=?, "
            "pharmacy_id=?, updated_at=?, synced_at=? WHERE id=?",
            p.first_name, p.last_name, masked, *sealed, pharmacyId, now, now, *localId);
    }

    for (const ApiMedication& m : p.medications) {
        int64_t count = 0;
        (void)db.queryOne(
            "SELECT COUNT(*) FROM medications WHERE patient_id=? AND name=? AND dosage=?",
            [&](const Row& row) { count = row.int64(0); }, *localId, m.name, m.dosage);
        if (count >= 1) continue;
        (void)db.exec(
            "INSERT INTO medications (patient_id, name, dosage, frequency, start_date, end_date, "
            "refill_date, notes, created_at, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            *localId, m.name, m.dosage, m.frequency, m.start_date, m.end_date, m.refill_date,
            m.notes, m.created_at, now);
    }
    for (const ApiReminder& r : p.reminders) {
        int64_t count = 0;
        (void)db.queryOne(
            "SELECT COUNT(*) FROM reminders WHERE patient_id=? AND title=?",
            [&](const Row& row) { count = row.int64(0); }, *localId, r.title);
        if (count >= 1) continue;
        (void)db.exec(
            "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
            "repeat_pattern, "
            "is_active, created_at, synced_at) VALUES (0, ?, ?, ?, ?, ?, ?, ?)",
            *localId, r.title, r.reminder_time, r.repeat_pattern, r.is_active ? 1 : 0, r.created_at,
            now);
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
        auto tx = (*db)->begin();
        if (!tx) {
            // Without a transaction each statement still takes effect by itself.
            for (size_t i = start; i < end; ++i) importOne(**db, patients[i], pharmacyId, now);
            continue;
        }
        for (size_t i = start; i < end; ++i) importOne(*tx, patients[i], pharmacyId, now);
        if (auto committed = tx->commit(); !committed)
            logf("[Auth.Import] failed to save patients {} to {}: {}", start + 1, end,
                 committed.error().message);
    }
    logf("[Auth.Import] finished importing {} patients", patients.size());
    return {};
}

}  // namespace dosarin
