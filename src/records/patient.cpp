// The patient service: save, list, search, fetch, count, delete, and the guarded reveal of
// a patient's full phone number.
#include "records/patient.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include "core/code_lockout.h"
#include "core/config.h"
#include "core/field_protection.h"
#include "core/name_keys.h"
#include "core/time_text.h"
#include "core/undo_store.h"

namespace dosarin {
namespace {

constexpr std::string_view kPatientColumns =
    "SELECT id, first_name, last_name, phone, address, date_of_birth, pharmacy_id, created_at, "
    "updated_at FROM patients";

// Fills p from a row of the patient columns.
void readPatient(const Row& row, Patient& p) {
    p.id = row.int64(0);
    row.textInto(1, p.first_name);
    row.textInto(2, p.last_name);
    row.textInto(3, p.phone);
    row.textInto(4, p.address);
    row.textInto(5, p.date_of_birth);
    row.textInto(6, p.pharmacy_id);
    row.textInto(7, p.created_at);
    row.textInto(8, p.updated_at);
}

// The one patient's read: the list's columns, then gender and the caregiver.
constexpr std::string_view kPatientDetailColumns =
    "SELECT id, first_name, last_name, phone, address, date_of_birth, pharmacy_id, created_at, "
    "updated_at, COALESCE(gender, ''), COALESCE(caregiver_name, ''), COALESCE(caregiver_phone, "
    "''), COALESCE(caregiver_relationship, ''), COALESCE(caregiver_gender, '') FROM patients";

// The caregiver's number as stored: sealed since registration seals it; a text that does not
// open is taken as a number kept plain by an older version.
std::string openCaregiverPhone(const std::string& stored) {
    if (stored.empty()) return stored;
    auto phone = DecryptField(stored);
    return phone ? *phone : stored;
}

// Reads the rows of a query of the patient columns into list.
template <class... A>
Result<PatientList> readList(Database& db, PatientList list, std::string_view failure,
                             std::string_view sql, const A&... args) {
    bool tooLong = false;
    auto r = db.query(
        sql, [&](const Row& row) { tooLong = tooLong || !list.append(row); }, args...);
    if (!r) return failWrap(std::string(failure), r.error());
    if (tooLong) return failWrap(std::string(failure), Error("the list is too long"));
    return list;
}

// Writes one reveal attempt. The attempts one lock-out refuses are one row (the first
// one's patient, screen and moment) with their count: only the 5 wrong codes that start a
// lock-out add rows, whatever a caller sends during it.
Result<> recordReveal(Database& db, int64_t patientId, const std::string& at,
                      const std::string& account, const std::string& screen,
                      const std::string& whose, bool succeeded, const std::string& reason,
                      bool lockedOut) {
    // Read before the transaction, which holds the store for its span.
    const int64_t lockout = lockedOut ? lockoutEndMs().value_or(0) : 0;
    auto tx = db.begin(true);
    if (!tx) return std::unexpected(tx.error());
    if (lockedOut) {
        auto counted = tx->exec(
            "UPDATE phone_reveals SET attempts = attempts + 1 WHERE id = (SELECT MAX(id) FROM "
            "phone_reveals WHERE reason = 'locked out' AND lockout_end_ms = ?) AND ? > 0",
            lockout, lockout);
        if (!counted) return std::unexpected(counted.error());
        if (counted->changes > 0) return tx->commit();
    }
    auto inserted = tx->exec(
        "INSERT INTO phone_reveals (patient_id, revealed_at, account_email, screen, succeeded, "
        "reason, lockout_end_ms, whose) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        patientId, at, account, screen, succeeded, reason, lockout, whose);
    if (!inserted) return std::unexpected(inserted.error());
    return tx->commit();
}

}  // namespace

PatientService::PatientService(Clock clock, SecurityCodeCheck checkCode, AccountEmail accountEmail)
    : clock_(std::move(clock)),
      checkCode_(std::move(checkCode)),
      accountEmail_(std::move(accountEmail)) {}

Result<Patient> PatientService::SavePatient(const Patient& patient) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const AppConfig& config = GetConfig();
    const std::string now = formatRfc3339Local(clock_());
    // The write lock is taken before the phone's check, so no other writer can give the
    // number to someone else in between.
    auto tx = (*db)->begin(true);
    if (!tx)
        return failWrap(patient.id <= 0 ? "failed to create patient" : "failed to update patient",
                        tx.error());
    auto phone = acceptPatientPhone(*tx, patient.phone, patient.id);
    if (!phone) return std::unexpected(phone.error());
    const std::string& masked = phone->masked;

    Patient saved = patient;
    if (patient.id <= 0) {
        auto r = tx->exec(
            "INSERT INTO patients (first_name, last_name, phone, phone_encrypted, phone_hash, "
            "address, date_of_birth, pharmacy_id, created_at, updated_at, sort_key, "
            "caregiver_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '')",
            patient.first_name, patient.last_name, masked, phone->sealed, phone->hash,
            patient.address, patient.date_of_birth, config.PharmacyID, now, now,
            patientSortKey(patient.first_name, patient.last_name));
        if (!r) return failWrap("failed to create patient", r.error());
        if (auto c = tx->commit(); !c) return failWrap("failed to create patient", c.error());
        saved.id = r->lastInsertId;
        saved.pharmacy_id = config.PharmacyID;
        saved.created_at = now;
        saved.updated_at = now;
    } else {
        auto r = tx->exec(
            "UPDATE patients SET first_name=?, last_name=?, phone=?, phone_encrypted=?, "
            "phone_hash=?, address=?, date_of_birth=?, updated_at=?, synced_at=NULL WHERE id=?",
            patient.first_name, patient.last_name, masked, phone->sealed, phone->hash,
            patient.address, patient.date_of_birth, now, patient.id);
        if (!r) return failWrap("failed to update patient", r.error());
        if (auto c = tx->commit(); !c) return failWrap("failed to update patient", c.error());
        saved.updated_at = now;
    }
    saved.phone = masked;
    return saved;
}

PatientView PatientList::operator[](size_t index) const {
    const Entry& entry = rows_[index];
    std::string_view texts[kTexts];
    size_t start = index == 0 ? 0 : rows_[index - 1].ends[kTexts - 1];
    for (int i = 0; i < kTexts; ++i) {
        texts[i] = std::string_view(text_).substr(start, entry.ends[i] - start);
        start = entry.ends[i];
    }
    return {entry.id, texts[0], texts[1], texts[2], texts[3],
            texts[4], texts[5], texts[6], texts[7]};
}

bool PatientList::append(const Row& row) {
    const size_t before = text_.size();
    Entry& entry = rows_.emplace_back();
    entry.id = row.int64(0);
    for (int i = 0; i < kTexts; ++i) {
        row.appendText(i + 1, text_);
        if (text_.size() > std::numeric_limits<uint32_t>::max()) {
            text_.resize(before);
            rows_.pop_back();
            return false;
        }
        entry.ends[i] = static_cast<uint32_t>(text_.size());
    }
    // With room made for many rows, the first one tells how much text they need, near enough.
    if (rows_.size() == 1 && rows_.capacity() > 1) {
        const size_t rows = rows_.capacity();
        text_.reserve(text_.size() * rows + text_.size() * rows / 8);
    }
    return true;
}

Result<PatientList> PatientService::GetPatients() {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    PatientList patients;
    // The whole table comes back: size the list once instead of growing it row by row.
    // Counted on the table itself, not on an index, so the count reads the very pages the
    // list reads next and leaves them in the page cache for it.
    (void)(*db)->queryOne("SELECT COUNT(*) FROM patients NOT INDEXED", [&](const Row& row) {
        patients.reserve(static_cast<size_t>(row.int64(0)));
    });
    return readList(**db, std::move(patients), "failed to query patients",
                    std::string(kPatientColumns) + " ORDER BY updated_at DESC");
}

Result<PatientList> PatientService::SearchPatients(const std::string& query) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const std::string pattern = "%" + query + "%";
    return readList(**db, PatientList(), "failed to search patients",
                    std::string(kPatientColumns) +
                        " WHERE first_name LIKE ? OR last_name LIKE ? OR phone LIKE ? "
                        "ORDER BY updated_at DESC",
                    pattern, pattern, pattern);
}

Result<Patient> PatientService::GetPatient(int64_t id) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    Patient patient;
    std::string caregiverPhone;
    auto found = (*db)->queryOne(
        std::string(kPatientDetailColumns) + " WHERE id=?",
        [&](const Row& row) {
            readPatient(row, patient);
            row.textInto(9, patient.gender);
            row.textInto(10, patient.caregiver_name);
            row.textInto(11, caregiverPhone);
            row.textInto(12, patient.caregiver_relationship);
            row.textInto(13, patient.caregiver_gender);
        },
        id);
    if (!found) return failWrap("patient not found", found.error());
    if (!*found) return failWrap("patient not found", noRowsError());
    // Only the mask leaves this service; the number itself goes through RevealPhone.
    const std::string full = openCaregiverPhone(caregiverPhone);
    patient.caregiver_phone = full.empty() ? std::string() : maskPhone(full);
    return patient;
}

Result<std::string> PatientService::RevealPhone(int64_t id, const std::string& securityCode,
                                                const std::optional<std::string>& screen,
                                                const std::optional<std::string>& whose) {
    // The screen names where a reveal came from; a text of the caller's choosing would let
    // the log grow by whatever it is sent.
    if (screen && std::ranges::find(kRevealScreens, *screen) == std::end(kRevealScreens))
        return fail(R"(unknown screen: a reveal comes from "patient detail" or "alarm panel")");
    if (whose && std::ranges::find(kRevealWhose, *whose) == std::end(kRevealWhose))
        return fail(R"(unknown number: a reveal shows the "patient" or the "caregiver" phone)");
    const std::string owner = whose.value_or("patient");
    const std::string at = formatRfc3339Local(clock_());
    auto phone = revealPhone(id, securityCode, owner == "caregiver");
    const std::string account = accountEmail_ ? accountEmail_() : std::string();
    // Without a signed-in account nothing can be revealed and there is no one to name: no
    // row, so attempts without a session cannot grow the log either.
    if (!phone && account.empty()) return phone;
    // The audit row names the patient, the moment, the account and the screen; a failure's
    // reason is the error's first part ("invalid security code", "patient not found",
    // "database error", ...), never the code or the number.
    std::string reason;
    const bool lockedOut = !phone && isLockoutRefusal(phone.error());
    if (!phone) {
        const std::string& text = phone.error().message;
        reason = lockedOut ? "locked out" : text.substr(0, text.find(": "));
    }
    auto db = serviceDB();
    Result<> audit = db ? recordReveal(**db, id, at, account, screen.value_or(""), owner,
                                       phone.has_value(), reason, lockedOut)
                        : Result<>(std::unexpected(db.error()));
    // A number is shown only once its reveal is on record.
    if (phone && !audit) return failWrap("failed to record phone reveal", audit.error());
    return phone;
}

Result<std::string> PatientService::revealPhone(int64_t id, const std::string& securityCode,
                                                bool caregiver) {
    // The code is checked before anything of the patient is read. The lockout's refusals
    // (the wait, and the tries left before it) are shown as they are; any other failed check
    // is a database error, not a wrong code.
    if (!checkCode_) return fail("invalid security code", ErrorKind::WrongCode);
    auto valid = checkCode_(securityCode);
    if (!valid) {
        const Error& e = valid.error();
        if (isLockoutRefusal(e) || isCountDownRefusal(e) || e.kind == ErrorKind::Storage ||
            e.kind == ErrorKind::Busy)
            return std::unexpected(e);
        return failWrap("database error", e);
    }
    if (!*valid) return fail("invalid security code", ErrorKind::WrongCode);

    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    std::string sealed;
    auto found = (*db)->queryOne(
        caregiver ? "SELECT COALESCE(caregiver_phone, '') FROM patients WHERE id=?"
                  : "SELECT phone_encrypted FROM patients WHERE id=?",
        [&](const Row& row) { sealed = row.text(0); }, id);
    if (!found) return failWrap("patient not found", found.error());
    if (!*found) return failWrap("patient not found", noRowsError());
    if (caregiver) {
        if (sealed.empty()) return fail("no caregiver phone");
        return openCaregiverPhone(sealed);
    }
    auto phone = DecryptField(sealed);
    if (!phone) return failWrap("failed to decrypt phone", phone.error());
    return *phone;
}

Result<Patient> PatientService::UpdatePatient(const Patient& patient) {
    if (patient.id <= 0) return failWrap("patient not found", noRowsError());
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const bool keepCaregiver = !patient.caregiver_name.empty();
    std::optional<std::string> caregiverPhone;
    if (!keepCaregiver) {
        caregiverPhone = std::string();
    } else if (!patient.caregiver_phone.empty()) {
        auto number = caregiverNumber(patient.caregiver_phone);
        if (!number) return std::unexpected(number.error());
        auto sealed = EncryptField(*number);
        if (!sealed) return failWrap("encryption error", sealed.error());
        caregiverPhone = std::move(*sealed);
    }
    auto opt = [](const std::optional<ProtectedPhone>& p, std::string ProtectedPhone::*part) {
        return p ? std::optional<std::string>(*p.*part) : std::nullopt;
    };
    const std::string now = formatRfc3339Local(clock_());
    {
        // The write lock is taken before the duplicate check, as a registration takes it.
        auto tx = (*db)->begin(true);
        if (!tx) return failWrap("failed to update patient", tx.error());
        // A new number is read exactly as a registration reads it, and refused naming the
        // patient who has it.
        std::optional<ProtectedPhone> phone;
        if (!patient.phone.empty()) {
            auto accepted = acceptPatientPhone(*tx, patient.phone, patient.id);
            if (!accepted) return std::unexpected(accepted.error());
            phone = std::move(*accepted);
        }
        const auto keep = [&](const std::string& v) { return keepCaregiver ? v : std::string(); };
        auto r = tx->exec(
            "UPDATE patients SET first_name=?, last_name=?, gender=?, address=?, "
            "date_of_birth=?, phone=COALESCE(?, phone), phone_encrypted=COALESCE(?, "
            "phone_encrypted), phone_hash=COALESCE(?, phone_hash), caregiver_name=?, "
            "caregiver_phone=COALESCE(?, caregiver_phone), caregiver_relationship=?, "
            "caregiver_gender=?, updated_at=?, synced_at=NULL WHERE id=?",
            patient.first_name, patient.last_name, patient.gender, patient.address,
            patient.date_of_birth, opt(phone, &ProtectedPhone::masked),
            opt(phone, &ProtectedPhone::sealed), opt(phone, &ProtectedPhone::hash),
            keep(patient.caregiver_name), caregiverPhone, keep(patient.caregiver_relationship),
            keep(patient.caregiver_gender), now, patient.id);
        if (!r) return failWrap("failed to update patient", r.error());
        if (r->changes == 0) return failWrap("patient not found", noRowsError());
        if (auto c = tx->commit(); !c) return failWrap("failed to update patient", c.error());
    }
    return GetPatient(patient.id);
}

Result<int64_t> PatientService::DeletePatient(int64_t id) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("failed to delete patient", tx.error());
    // Foreign keys are not enforced, so the dependants go first, by hand. Reminders of the
    // patient's medications are caught even when their own patient id differs; so are their
    // recalls. The patient's call and reveal logs go too. Every row is kept for an undo.
    DeletedRows taken;
    auto recalls = taken.take(*tx, "reminder_recalls",
                              "patient_id=? OR reminder_id IN (SELECT id FROM reminders WHERE "
                              "patient_id=? OR medication_id IN (SELECT id FROM medications "
                              "WHERE patient_id=?))",
                              id, id, id);
    if (!recalls) return failWrap("failed to delete patient", recalls.error());
    for (std::string_view table : {"call_outcomes", "phone_reveals"}) {
        auto logs = taken.take(*tx, table, "patient_id=?", id);
        if (!logs) return failWrap("failed to delete patient", logs.error());
    }
    auto reminders = taken.take(
        *tx, "reminders",
        "patient_id=? OR medication_id IN (SELECT id FROM medications WHERE patient_id=?)", id, id);
    if (!reminders) return failWrap("failed to delete patient", reminders.error());
    auto medications = taken.take(*tx, "medications", "patient_id=?", id);
    if (!medications) return failWrap("failed to delete patient", medications.error());
    auto patient = taken.take(*tx, "patients", "id=?", id);
    if (!patient) return failWrap("failed to delete patient", patient.error());
    if (auto r = tx->commit(); !r) return failWrap("failed to delete patient", r.error());
    // Nothing is kept for a patient who was not there.
    if (*patient == 0) return 0;
    return keepForUndo(std::move(taken));
}

Result<> PatientService::UndoDelete(int64_t token) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    // A patient comes back only while no one else has taken their phone meanwhile.
    return undoDelete(**db, token, [](Executor& tx, const DeletedRows& rows) -> Result<> {
        for (const std::string& hash : rows.texts("patients", "phone_hash"))
            if (phoneTaken(tx, hash))
                return fail(std::string(kPhoneTaken), ErrorKind::AlreadyExists);
        return {};
    });
}

Result<int64_t> PatientService::GetPatientCount() {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    int64_t count = 0;
    auto r = (*db)->queryOne("SELECT COUNT(*) FROM patients",
                             [&](const Row& row) { count = row.int64(0); });
    if (!r) return std::unexpected(r.error());
    return count;
}

}  // namespace dosarin
