// The medication service: save, list, fetch, delete with its reminders, and the count of
// active medications for the dashboard.
#include "records/medication.h"

#include <utility>

#include "core/database.h"
#include "core/time_text.h"
#include "core/undo_store.h"

namespace dosarin {
namespace {

// Runs each medication operation as SQL on the handle that serviceDB() returns and hands failures
// back as Result errors. The reads share one column list and one row reader, which have to agree
// on column order. An edit or a deletion spans several statements and runs in one transaction,
// where each early return leaves before the commit. An edit writes the row first, then works out
// the automatic reminder dates from the new values, commits, and reads the row back for the
// caller.
constexpr std::string_view kMedicationColumns =
    "SELECT id, patient_id, name, dosage, frequency, start_date, end_date, refill_date, notes, "
    "created_at, COALESCE(duration, 0), COALESCE(is_refillable, 0), COALESCE(prescribed_by, '') "
    "FROM medications";

// Fills m from a row of the medication columns; lists build each record in place.
void readMedication(const Row& row, Medication& m) {
    // The numbers are positions in the SELECT list above, so a column added or moved there has to
    // move here too. The last three come through COALESCE, so a null arrives as 0 or as empty
    // text.
    m.id = row.int64(0);
    m.patient_id = row.int64(1);
    m.name = row.text(2);
    m.dosage = row.text(3);
    m.frequency = row.text(4);
    m.start_date = row.text(5);
    m.end_date = row.text(6);
    m.refill_date = row.text(7);
    m.notes = row.text(8);
    m.created_at = row.text(9);
    m.duration = row.int64(10);
    m.is_refillable = row.int64(11) == 1;
    m.prescribed_by = row.text(12);
}

// Moves a medication's automatic reminders to the dates of its course as it now stands.
Result<> moveAutomaticReminders(Transaction& tx, const Medication& m, const std::string& today,
                                const std::string& timeNow, const std::string& now) {
    // The base date: the start date, or the day of a start stamp (an item recorded without
    // one starts when it was recorded).
    std::string base = m.start_date.substr(0, 10);
    // A stamp such as 2024-03-05T09:30:00Z has been cut to 2024-03-05 and passes; empty or other
    // text gives way to today.
    if (!isCalendarDate(base)) base = today;
    const AutomaticReminders dates = automaticReminderDates(base, m.duration, m.is_refillable);
    struct Existing {
        int64_t id;
        bool courseEnd;
    };
    // The rows are gathered first and changed in the loop further down, so no reminder is updated
    // or deleted while the query is still stepping over the table.
    std::vector<Existing> existing;
    std::string reminderTime;
    // Titles are matched by their exact opening: for a follow-up, the first 11 characters must
    // equal "Follow-up: ". A reminder with any other title is not read here and so stays
    // untouched.
    auto read = tx.query(
        "SELECT id, title, reminder_time FROM reminders WHERE medication_id=? AND (substr(title, "
        "1, ?) = ? OR substr(title, 1, ?) = ? OR substr(title, 1, ?) = ?) ORDER BY id",
        [&](const Row& row) {
            const std::string title = row.text(1);
            // The query lets in three openings, so whatever is not a follow-up is a refill or a
            // course-end reminder. Both count as the same one, which lets a change of refillable
            // retitle the row instead of replacing it.
            existing.push_back({row.int64(0), !title.starts_with(kFollowUpTitle)});
            // The lowest id with a time set wins. This time serves a newly added reminder;
            // existing rows keep their own, since the update leaves reminder_time out.
            if (reminderTime.empty()) reminderTime = row.text(2);
        },
        m.id, kFollowUpTitle.size(), kFollowUpTitle, kRefillTitle.size(), kRefillTitle,
        kCourseEndTitle.size(), kCourseEndTitle);
    if (!read) return std::unexpected(read.error());
    if (reminderTime.empty()) reminderTime = timeNow;
    const std::string courseEndTitle =
        std::string(m.is_refillable ? kRefillTitle : kCourseEndTitle) + m.name;
    bool courseEndSeen = false;
    for (const Existing& e : existing) {
        // The course no longer has a length, so there is no date to move this reminder to.
        if (e.courseEnd && !dates.courseEnd) {
            auto gone = tx.exec("DELETE FROM reminders WHERE id=?", e.id);
            if (!gone) return std::unexpected(gone.error());
            continue;
        }
        // The dereference holds because a course-end row without a date has left the loop above.
        // The date is stored in repeat_pattern, and its comparison with today is one of texts,
        // which needs year-month-day order with leading zeros. A reminder dated today stays on.
        const std::string& date = e.courseEnd ? *dates.courseEnd : dates.followUp;
        courseEndSeen = courseEndSeen || e.courseEnd;
        // A date already gone would ring at once: it is kept, switched off.
        auto moved = tx.exec(
            "UPDATE reminders SET title=?, repeat_pattern=?, is_active=?, last_triggered=NULL, "
            "synced_at=NULL WHERE id=?",
            e.courseEnd ? courseEndTitle : std::string(kFollowUpTitle) + m.name, date,
            date >= today, e.id);
        if (!moved) return std::unexpected(moved.error());
    }
    // A course that has just gained a length has no row to move, so one is added. A missing
    // follow-up is not recreated.
    if (dates.courseEnd && !courseEndSeen) {
        auto added = tx.exec(
            "INSERT INTO reminders (medication_id, patient_id, title, reminder_time, "
            "repeat_pattern, is_active, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            m.id, m.patient_id, courseEndTitle, reminderTime, *dates.courseEnd,
            *dates.courseEnd >= today, now);
        if (!added) return std::unexpected(added.error());
    }
    return {};
}

// countSql, when given, sizes the list before the rows arrive (whole-table lists).
Result<std::vector<Medication>> queryMedications(Database& db, const std::string& sql,
                                                 std::optional<int64_t> patientId,
                                                 std::string_view countSql = {}) {
    std::vector<Medication> list;
    // The count only reserves memory. If it fails, the list still fills and merely grows as it
    // goes.
    if (!countSql.empty()) {
        (void)db.queryOne(countSql,
                          [&](const Row& row) { list.reserve(static_cast<size_t>(row.int64(0))); });
    }
    auto onRow = [&](const Row& row) { readMedication(row, list.emplace_back()); };
    auto r = patientId ? db.query(sql, onRow, *patientId) : db.query(sql, onRow);
    if (!r) return failWrap("failed to query medications", r.error());
    return list;
}

}  // namespace

// Saves and edits take their time from this clock, while the active count uses SQLite's own date.
MedicationService::MedicationService(Clock clock) : clock_(std::move(clock)) {}

// Neither branch writes duration, refillable or prescriber; UpdateMedication stores those.
Result<Medication> MedicationService::SaveMedication(const Medication& medication) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    const std::string now = formatRfc3339Local(clock_());
    const Medication& m = medication;
    if (m.id <= 0) {
        auto r = (*db)->exec(
            "INSERT INTO medications (patient_id, name, dosage, frequency, start_date, end_date, "
            "refill_date, notes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            m.patient_id, m.name, m.dosage, m.frequency, m.start_date, m.end_date, m.refill_date,
            m.notes, now);
        if (!r) return failWrap("failed to create medication", r.error());
        // The caller's copy gets the new row id and the creation stamp just written, without a
        // second read.
        Medication saved = m;
        saved.id = r->lastInsertId;
        saved.created_at = now;
        return saved;
    }
    auto r = (*db)->exec(
        "UPDATE medications SET patient_id=?, name=?, dosage=?, frequency=?, start_date=?, "
        "end_date=?, refill_date=?, notes=?, synced_at=NULL WHERE id=?",
        m.patient_id, m.name, m.dosage, m.frequency, m.start_date, m.end_date, m.refill_date,
        m.notes, m.id);
    if (!r) return failWrap("failed to update medication", r.error());
    return m;
}

Result<Medication> MedicationService::UpdateMedication(const Medication& medication,
                                                       const std::string& reminders) {
    if (reminders != "move" && reminders != "keep")
        return fail(R"(unknown choice: the reminders are to "move" or to "keep")");
    const bool moveReminders = reminders == "move";
    if (medication.id <= 0) return failWrap("medication not found", noRowsError());
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    // The clock is read once, so the date, the time of day and the stamp agree even around
    // midnight.
    const TimePoint now = clock_();
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("failed to update medication", tx.error());
    const Medication& m = medication;
    // Patient, end date, refill date and creation stamp are left out and keep their stored values.
    auto r = tx->exec(
        "UPDATE medications SET name=?, dosage=?, frequency=?, start_date=?, duration=?, "
        "is_refillable=?, prescribed_by=?, notes=?, synced_at=NULL WHERE id=?",
        m.name, m.dosage, m.frequency, m.start_date, m.duration, m.is_refillable, m.prescribed_by,
        m.notes, m.id);
    if (!r) return failWrap("failed to update medication", r.error());
    // SQLite counts matched rows even when the values are the same, so 0 means that no row has
    // this id.
    if (r->changes == 0) return failWrap("medication not found", noRowsError());
    if (moveReminders) {
        // An added reminder needs the patient id, which is taken from the stored row, as this edit
        // does not change it.
        Medication stored = m;
        (void)tx->queryOne(
            "SELECT patient_id FROM medications WHERE id=?",
            [&](const Row& row) { stored.patient_id = row.int64(0); }, m.id);
        auto moved = moveAutomaticReminders(*tx, stored, localDate(now), localHourMinute(now),
                                            formatRfc3339Local(now));
        if (!moved) return failWrap("failed to move reminders", moved.error());
    }
    if (auto c = tx->commit(); !c) return failWrap("failed to update medication", c.error());
    // Reading back after the commit returns the columns the update left alone as stored, not as
    // the caller sent them.
    return GetMedication(m.id);
}

Result<std::vector<Medication>> MedicationService::GetMedicationsByPatient(int64_t patientId) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    // A patient without medications, or an unknown patient id, gives an empty list and no error.
    return queryMedications(
        **db, std::string(kMedicationColumns) + " WHERE patient_id=? ORDER BY created_at DESC",
        patientId);
}

Result<std::vector<Medication>> MedicationService::GetAllMedications() {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    return queryMedications(**db, std::string(kMedicationColumns) + " ORDER BY created_at DESC",
                            std::nullopt, "SELECT COUNT(*) FROM medications");
}

Result<Medication> MedicationService::GetMedication(int64_t id) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    Medication medication;
    // The result has two layers: an error means the query failed, while false means it ran and
    // matched no row.
    auto found = (*db)->queryOne(
        std::string(kMedicationColumns) + " WHERE id=?",
        [&](const Row& row) { readMedication(row, medication); }, id);
    if (!found) return failWrap("medication not found", found.error());
    if (!*found) return failWrap("medication not found", noRowsError());
    return medication;
}

Result<int64_t> MedicationService::DeleteMedication(int64_t id) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("failed to delete medication", tx.error());
    // Reminders entered by hand or imported carry medication id 0; they belong to no
    // medication, so only the reminders of a medication that exists go with it, their
    // recalls first. Every row is kept for an undo.
    DeletedRows taken;
    // The order matters: this condition looks up the reminders, and both conditions look up the
    // medication, so each must still be there when it is asked for. With id 0 and no such
    // medication, EXISTS is false and the reminders entered by hand stay.
    auto recalls = taken.take(*tx, "reminder_recalls",
                              "reminder_id IN (SELECT id FROM reminders WHERE medication_id=? "
                              "AND EXISTS (SELECT 1 FROM medications WHERE id=?))",
                              id, id);
    if (!recalls) return failWrap("failed to delete medication", recalls.error());
    auto reminders =
        taken.take(*tx, "reminders",
                   "medication_id=? AND EXISTS (SELECT 1 FROM medications WHERE id=?)", id, id);
    if (!reminders) return failWrap("failed to delete medication", reminders.error());
    auto medication = taken.take(*tx, "medications", "id=?", id);
    if (!medication) return failWrap("failed to delete medication", medication.error());
    if (auto r = tx->commit(); !r) return failWrap("failed to delete medication", r.error());
    // The rows are handed over for an undo after the commit, so a deletion that failed leaves no
    // token behind.
    return keepForUndo(std::move(taken));
}

Result<int64_t> MedicationService::GetActiveMedicationCount() {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    int64_t count = 0;
    // Dates compare as text, so an end date of today still counts. The start date plays no part: a
    // course yet to begin is counted, and a null end date is not.
    auto r = (*db)->queryOne(
        "SELECT COUNT(*) FROM medications WHERE end_date = '' OR end_date >= date('now')",
        [&](const Row& row) { count = row.int64(0); });
    if (!r) return std::unexpected(r.error());
    return count;
}

}  // namespace dosarin
