// Registration of a new patient with caregiver and prescription, and further prescription
// items for a patient. Every prescribed item becomes one medication row with a follow-up
// reminder a few days after the start and, for a course of known length, a refill or
// course-ending reminder near its end. One call writes in one transaction.
#include <string_view>

#include "core/config.h"
#include "core/field_protection.h"
#include "core/name_keys.h"
#include "core/phone.h"
#include "core/time_text.h"
#include "core/utf8.h"
#include "records/medication.h"
#include "records/patient.h"

namespace dosarin {
namespace {

// Works through whole UTF-8 characters instead of bytes, so a non-ASCII blank such as a no-break
// space can end a word and a multi-byte letter is never cut in two. The words come back in their
// order in the text; a text of blanks alone, or an empty one, gives an empty list.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        char32_t c = utf8CharacterAt(text, i, length);
        if (isUnicodeSpace(c)) {
            // Nothing is pushed while current is empty, so leading blanks and runs of blanks make
            // no empty words.
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified value; clearing it makes it certain that the
            // next word starts empty.
            current.clear();
        } else {
            // Copies the source bytes of the character instead of encoding c again, so the word
            // keeps the spelling it came with.
            current.append(text.substr(i, length));
        }
        i += length;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// The base date is a real date (a valid start date or today), so the move always succeeds.
std::string addDays(const std::string& date, int64_t days) {
    return addCalendarDays(date, days).value_or(date);
}

// Shared by the follow-up and the course-end reminder, so both bind the same six values in this
// order. Their repeat_pattern gets one calendar date from automaticReminderDates, and
// reminder_time the time of day; is_active is fixed at 1.
constexpr std::string_view kInsertReminder =
    "INSERT INTO reminders ( medication_id, patient_id, title, reminder_time, repeat_pattern, "
    "is_active, created_at ) VALUES (?, ?, ?, ?, ?, 1, ?)";

}  // namespace

// The message prefix and error kind passed here set a bad caregiver number apart from a bad
// patient number, which acceptPatientPhone reports when both come in one request.
Result<std::string> caregiverNumber(std::string_view typed) {
    return normalisePhone(typed, phoneRegion(), "invalid caregiver phone number",
                          ErrorKind::InvalidCaregiverPhone);
}

// Compares this one hash only, whereas acceptPatientPhone looks for every form the number may have
// been stored in.
bool phoneTaken(Executor& ex, const std::string& hash, int64_t exceptId) {
    // Without this exit, an empty hash would be compared with the table, and patients stored
    // without a phone could count as holders of the same number.
    if (hash.empty()) return false;
    int64_t existing = 0;
    auto counted = ex.queryOne(
        "SELECT COUNT(*) FROM patients WHERE phone_hash = ? AND id != ?",
        [&](const Row& row) { existing = row.int64(0); }, hash, exceptId);
    return counted && existing > 0;
}

// The follow-up falls three days after the base date, or on the last day of a course of one or two
// days. The course-end date is set only for a positive duration, so callers must test it before
// use. From 2024-03-01, a duration of 10 gives a follow-up on 2024-03-04 and a course end on
// 2024-03-08 if refillable, otherwise 2024-03-10.
AutomaticReminders automaticReminderDates(const std::string& baseDate, int64_t duration,
                                          bool refillable) {
    AutomaticReminders dates;
    const int64_t followUpDays = duration == 1 || duration == 2 ? duration : 3;
    dates.followUp = addDays(baseDate, followUpDays);
    if (duration > 0) {
        int64_t lead = refillable ? 3 : 1;
        // A course no longer than its lead would put the reminder on or before the base date, so
        // it moves to the full duration: 2 refillable days give day 2, not day -1.
        if (duration <= lead) lead = 0;
        dates.courseEnd = addDays(baseDate, duration - lead);
    }
    return dates;
}

std::pair<std::string, std::string> splitFullName(const std::string& name) {
    std::vector<std::string> words = wordsOf(name);
    // Returns the name as given, not the word found, so blanks around a single word are kept.
    if (words.size() < 2) return {name, std::string()};
    std::string last = words[1];
    for (size_t i = 2; i < words.size(); ++i) {
        last += ' ';
        last += words[i];
    }
    return {words[0], last};
}

// Cards times items per card wins over the plain quantity when both are positive: 2 cards of 10
// with form "Tablet" give "20 Tablets", whatever quantity says.
std::string prescriptionDosage(const dto::MedicationItemInput& item) {
    // 64-bit product that wraps instead of overflowing on absurd counts.
    int64_t quantity = item.cards > 0 && item.items_per_card > 0
                           ? static_cast<int64_t>(static_cast<uint64_t>(item.cards) *
                                                  static_cast<uint64_t>(item.items_per_card))
                           : item.quantity;
    // This also catches a product that wrapped to zero or below, which falls back to the dose as
    // given.
    if (quantity <= 0 || item.form_type.empty()) return item.dose;
    // Only the form's own lower-case "syrup" is measured in millilitres.
    if (item.form_type == "syrup") return std::to_string(quantity) + "ml Syrup";
    return std::to_string(quantity) + " " + item.form_type + (quantity > 1 ? "s" : "");
}

// Stops at the first failure and leaves the rows already written in tx, so a caller must not
// commit after an error.
Result<> PatientService::insertMedicationsTx(Transaction& tx, int64_t patientId,
                                             const std::string& prescribedBy,
                                             const std::vector<dto::MedicationItemInput>& items,
                                             const std::string& createdAt) {
    for (const dto::MedicationItemInput& item : items) {
        const bool validStart = !item.start_date.empty() && isCalendarDate(item.start_date);
        // A missing or invalid start date is not refused. The medication row then stores
        // createdAt, while the reminders count from today's local date in baseDate, because the
        // date arithmetic needs a plain calendar date.
        const std::string startDate = validStart ? item.start_date : createdAt;

        auto medication = tx.exec(
            "INSERT INTO medications ( patient_id, name, dosage, frequency, start_date, "
            "created_at, duration, is_refillable, prescribed_by ) VALUES (?, ?, ?, ?, ?, ?, ?, "
            "?, ?)",
            patientId, item.medication_name, prescriptionDosage(item), item.frequency, startDate,
            createdAt, item.duration, item.is_refillable, prescribedBy);
        if (!medication)
            return failWrap("failed to insert medication " + item.medication_name,
                            medication.error());
        // Both reminders refer to the medication by this id, so its row has to be inserted first.
        const int64_t medicationId = medication->lastInsertId;

        const TimePoint now = clock_();
        const std::string reminderTime = localHourMinute(now);
        const std::string baseDate = validStart ? item.start_date : localDate(now);

        const AutomaticReminders dates =
            automaticReminderDates(baseDate, item.duration, item.is_refillable);
        auto followUp = tx.exec(kInsertReminder, medicationId, patientId,
                                std::string(kFollowUpTitle) + item.medication_name, reminderTime,
                                dates.followUp, createdAt);
        if (!followUp) return failWrap("failed to insert follow-up reminder", followUp.error());

        if (dates.courseEnd) {
            const std::string title =
                std::string(item.is_refillable ? kRefillTitle : kCourseEndTitle) +
                item.medication_name;
            auto courseEnd = tx.exec(kInsertReminder, medicationId, patientId, title, reminderTime,
                                     *dates.courseEnd, createdAt);
            if (!courseEnd) return failWrap("failed to insert refill reminder", courseEnd.error());
        }
    }
    return {};
}

// The caregiver's number is checked and sealed before the transaction begins, so a bad one is
// refused without taking the write lock. From there on every write goes through tx, and an error
// return skips the commit.
Result<dto::FullPatientResponse> PatientService::CreateFullPatient(
    const dto::CreateFullPatientRequest& req) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const AppConfig& config = GetConfig();
    const std::string now = formatRfc3339Local(clock_());

    auto [firstName, lastName] = splitFullName(req.name);
    std::string caregiverName, caregiverPhone, caregiverRelationship, caregiverGender,
        caregiverE164;
    if (req.caregiver) {
        auto number = caregiverNumber(req.caregiver->phone_number);
        if (!number) return std::unexpected(number.error());
        caregiverE164 = *number;
        auto sealed = EncryptField(caregiverE164);
        if (!sealed) return failWrap("encryption error", sealed.error());
        caregiverName = req.caregiver->name;
        caregiverPhone = *sealed;
        caregiverRelationship = req.caregiver->relationship;
        caregiverGender = req.caregiver->gender;
    }

    // The write lock is taken before the phone's check, so two registrations of one number
    // cannot both pass it. The number is kept in E.164 form for the mask, the seal and the
    // hash, and refused when invalid or when another patient holds it in any stored form.
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("failed to begin tx", tx.error());
    // A new patient has no row of their own to leave out of the check, hence 0 for exceptId.
    auto phone = acceptPatientPhone(*tx, req.phone_number, 0);
    if (!phone) return std::unexpected(phone.error());
    const std::string& hash = phone->hash;

    // sort_key and caregiver_key are written together with the names they derive from, so
    // FindPatients has no missing keys to fill for this row. The one timestamp now serves
    // created_at, updated_at and the medication rows below.
    auto inserted = tx->exec(
        "INSERT INTO patients ( first_name, last_name, phone, phone_encrypted, phone_hash, "
        "gender, caregiver_name, caregiver_phone, caregiver_relationship, caregiver_gender, "
        "pharmacy_id, created_at, updated_at, sort_key, caregiver_key ) VALUES (?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        firstName, lastName, phone->masked, phone->sealed, hash, req.gender, caregiverName,
        caregiverPhone, caregiverRelationship, caregiverGender, config.PharmacyID, now, now,
        patientSortKey(firstName, lastName), searchFold(caregiverName));
    if (!inserted) return failWrap("failed to insert patient", inserted.error());
    const int64_t patientId = inserted->lastInsertId;

    size_t itemCount = 0;
    if (req.medication && !req.medication->items.empty()) {
        auto r = insertMedicationsTx(*tx, patientId, req.medication->prescribed_by,
                                     req.medication->items, now);
        if (!r) return std::unexpected(r.error());
        itemCount = req.medication->items.size();
    }
    if (auto r = tx->commit(); !r) return failWrap("failed to commit", r.error());

    dto::FullPatientResponse response;
    response.patient.id = std::to_string(patientId);
    response.patient.name = req.name;
    response.patient.phone_number = phone->number;
    response.patient.gender = req.gender;
    response.patient.pharmacy_id = config.PharmacyID;
    if (req.caregiver) {
        response.patient.caregiver =
            dto::CaregiverInfo{"", req.caregiver->name, caregiverE164, req.caregiver->relationship};
    }
    // A prescription without items still gets an answer, "Created 0 medications"; only a request
    // without a prescription leaves this unset.
    if (req.medication) {
        response.medication =
            dto::MedicationResponse{std::to_string(patientId), now,
                                    "Created " + std::to_string(itemCount) + " medications"};
    }
    return response;
}

// All items are stored or none: the commit is reached only once insertMedicationsTx has succeeded
// for the whole list. An empty list commits with nothing written and counts as success.
Result<> PatientService::AddMedications(int64_t patientId, const dto::MedicationInput& input) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const std::string now = formatRfc3339Local(clock_());
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("failed to begin tx", tx.error());
    if (auto r = insertMedicationsTx(*tx, patientId, input.prescribed_by, input.items, now); !r)
        return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return failWrap("failed to commit", r.error());
    return {};
}

}  // namespace dosarin
