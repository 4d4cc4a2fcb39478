#include "cloud/upload_rows.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

#include "core/field_protection.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/log.h"

namespace dosarin::upload {
namespace {

// Each uploaded row is remembered with a fingerprint of every column taken when it was read,
// so the marking after a successful upload touches only rows that are still exactly as sent;
// a row written in between keeps synced_at empty and goes with the next run.
constexpr std::string_view kPatientSnapshot =
    "first_name, last_name, phone, phone_encrypted, phone_hash, gender, address, "
    "date_of_birth, caregiver_name, caregiver_phone, caregiver_relationship, caregiver_gender, "
    "pharmacy_id, created_at, updated_at";
constexpr std::string_view kMedicationSnapshot =
    "patient_id, name, dosage, frequency, start_date, end_date, refill_date, duration, "
    "is_refillable, prescribed_by, notes, created_at";
constexpr std::string_view kReminderSnapshot =
    "medication_id, patient_id, title, reminder_time, repeat_pattern, is_active, "
    "last_triggered, created_at";

std::string sql(std::string_view a, std::string_view b, std::string_view c = "") {
    std::string s(a);
    s += b;
    s += c;
    return s;
}

// The unsynchronised medications and reminders of every patient, read side by side with
// the patients, each list in patient order and by id within a patient (the order a patient's
// own look-up by index gives).
struct ChildRows {
    Cursor cursor;
    const Row* row = nullptr;

    Result<> advance() {
        auto next = cursor.next();
        if (!next) return std::unexpected(next.error());
        row = *next;
        return {};
    }
    // Moves past the rows of patients before patientId; true while the current row is one
    // of patientId's.
    Result<bool> at(int64_t patientId) {
        while (row != nullptr && row->int64(0) < patientId)
            if (auto r = advance(); !r) return std::unexpected(r.error());
        return row != nullptr && row->int64(0) == patientId;
    }
};

// A key and its text value.
void appendTextField(std::string& out, std::string_view key, const Row& row, int column,
                     std::string& scratch) {
    out += '"';
    out += key;
    out += "\":";
    appendJsonString(out, row.textView(column, scratch));
}

// Writes a patient's unsynchronised rows of one table as the entry's list `key` (nothing
// when there are none): writeRow writes a row's object and returns its mark. With out null
// the rows are passed over.
template <class WriteRow>
Result<> writeList(ChildRows& rows, int64_t patientId, std::string* out, std::string_view key,
                   std::vector<RowMark>& marks, WriteRow writeRow) {
    bool first = true;
    for (;;) {
        auto mine = rows.at(patientId);
        if (!mine) return std::unexpected(mine.error());
        if (!*mine) break;
        if (out) {
            if (first) {
                *out += ",\"";
                *out += key;
                *out += "\":[{";
                first = false;
            } else {
                *out += ",{";
            }
            marks.push_back(writeRow(*out, *rows.row));
            *out += '}';
        }
        if (auto a = rows.advance(); !a) return std::unexpected(a.error());
    }
    if (out && !first) *out += ']';
    return {};
}

Result<> writeMedications(ChildRows& rows, int64_t patientId, std::string* out,
                          std::vector<RowMark>& marks, std::string& scratch) {
    return writeList(rows, patientId, out, "medications", marks, [&](std::string& o, const Row& r) {
        // A column without value is sent as empty text rather than leaving the row out: a row
        // left out would never be uploaded.
        static constexpr std::string_view kKeys[] = {
            "name", "dosage", "frequency", "start_date", "end_date", "refill_date", "notes"};
        for (int k = 0; k < 7; ++k) {
            if (k > 0) o += ',';
            appendTextField(o, kKeys[k], r, k + 1, scratch);
        }
        return RowMark{r.int64(8), r.int64(9), Table::Medications};
    });
}

Result<> writeReminders(ChildRows& rows, int64_t patientId, std::string* out,
                        std::vector<RowMark>& marks, std::string& scratch) {
    return writeList(rows, patientId, out, "reminders", marks, [&](std::string& o, const Row& r) {
        appendTextField(o, "title", r, 1, scratch);
        o += ',';
        appendTextField(o, "reminder_time", r, 2, scratch);
        o += ',';
        appendTextField(o, "repeat_pattern", r, 3, scratch);
        o += r.int64(4) == 1 ? ",\"is_active\":true" : ",\"is_active\":false";
        o += ",\"medication_id\":\"\",";
        appendTextField(o, "last_triggered", r, 5, scratch);
        return RowMark{r.int64(6), r.int64(7), Table::Reminders};
    });
}

// Writes the body of everything to upload through tx, noting the rows to mark; the cursors
// are closed again when it returns.
Result<> writeBody(Transaction& tx, Collected& out, const std::string& pharmacyId) {
    auto failed = [](const Error& e) -> Result<> { return std::unexpected(e); };
    auto patients =
        tx.cursor(sql("SELECT DISTINCT p.id, p.first_name, p.last_name, p.phone_encrypted, "
                      "p.synced_at IS NULL, fingerprint(",
                      kPatientSnapshot,
                      ") FROM patients p WHERE p.synced_at IS NULL OR EXISTS (SELECT 1 FROM "
                      "medications m WHERE "
                      "m.patient_id = p.id AND m.synced_at IS NULL) OR EXISTS (SELECT 1 "
                      "FROM reminders r WHERE "
                      "r.patient_id = p.id AND r.synced_at IS NULL) ORDER BY p.id"));
    if (!patients) return failed(patients.error());
    auto medications = tx.cursor(sql(
        "SELECT patient_id, name, dosage, frequency, start_date, end_date, refill_date, notes, id, "
        "fingerprint(",
        kMedicationSnapshot, ") FROM medications WHERE synced_at IS NULL ORDER BY patient_id, id"));
    if (!medications) return failed(medications.error());
    auto reminders = tx.cursor(
        sql("SELECT patient_id, title, reminder_time, repeat_pattern, is_active, "
            "COALESCE(last_triggered, ''), id, fingerprint(",
            kReminderSnapshot, ") FROM reminders WHERE synced_at IS NULL ORDER BY patient_id, id"));
    if (!reminders) return failed(reminders.error());
    ChildRows meds{std::move(*medications)}, rems{std::move(*reminders)};
    if (auto r = meds.advance(); !r) return failed(r.error());
    if (auto r = rems.advance(); !r) return failed(r.error());

    out.version = tx.dataVersion();
    out.body.append("{\"pharmacy_id\":");
    out.body.append(dumpJson(Json(pharmacyId)));
    out.body.append(",\"patients\":[");
    std::string text, scratch;
    for (;;) {
        auto next = patients->next();
        if (!next) return failed(next.error());
        if (*next == nullptr) break;
        const Row& row = **next;
        const int64_t id = row.int64(0);
        auto phone = DecryptField(row.text(3));
        const bool skipped = !phone || phone->empty();
        // An entry is written straight as text: first_name, last_name, phone, then the
        // medications and reminders lists, each left out when empty.
        text.clear();
        if (!skipped) {
            if (out.patients > 0) text += ',';
            appendTextField(text.append("{"), "first_name", row, 1, scratch);
            text += ',';
            appendTextField(text, "last_name", row, 2, scratch);
            text += ",\"phone\":";
            appendJsonString(text, *phone);
        }
        // A skipped patient's rows are passed over and left unmarked as well: they never
        // reached the cloud.
        std::string* entry = skipped ? nullptr : &text;
        if (auto w = writeMedications(meds, id, entry, out.marks, scratch); !w)
            return failed(w.error());
        if (auto w = writeReminders(rems, id, entry, out.marks, scratch); !w)
            return failed(w.error());
        if (skipped) {
            logf("[Sync.Collect] skipping patient {} — no valid phone", id);
            continue;
        }
        text += '}';
        if (row.int64(4) != 0) out.marks.push_back({id, row.int64(5), Table::Patients});
        out.body.append(text);
        ++out.patients;
    }
    out.body.append("]}");
    return {};
}

}  // namespace

Result<Collected> collectUnsyncedPatients(Database& db, const std::string& pharmacyId) {
    auto tx = db.begin();
    if (!tx) return failWrap("failed to query unsynced patients", tx.error());
    Collected out;
    if (auto built = writeBody(*tx, out, pharmacyId); !built)
        return failWrap("failed to query unsynced patients", built.error());
    (void)tx->commit();
    return out;
}

// Marks a row only if it still reads exactly as it was sent: one statement per table, which
// takes the sent rows' ids (and, when anything was written since the reading, their
// fingerprints) as one JSON list.
void markSynced(Database& db, const Collected& c, const std::string& stamp) {
    struct Target {
        Table table;
        std::string_view name, snapshot;
    };
    static constexpr Target kTargets[] = {
        {Table::Patients, "patients", kPatientSnapshot},
        {Table::Medications, "medications", kMedicationSnapshot},
        {Table::Reminders, "reminders", kReminderSnapshot},
    };
    // Outside a transaction the version cannot be compared: every row is checked.
    auto mark = [&](Executor& ex, bool held) {
        const auto version = held ? ex.dataVersion() : std::nullopt;
        const bool unchanged = version && c.version && *version == *c.version;
        for (const Target& t : kTargets) {
            std::string sent = "[";
            for (const RowMark& m : c.marks) {
                if (m.table != t.table) continue;
                if (sent.size() > 1) sent += ',';
                if (unchanged)
                    fmt::format_to(std::back_inserter(sent), "{}", m.id);
                else
                    fmt::format_to(std::back_inserter(sent), "[{},{}]", m.id, m.fingerprint);
            }
            if (sent.size() == 1) continue;
            sent += ']';
            const std::string update =
                unchanged ? fmt::format(
                                "UPDATE {0} SET synced_at = ? WHERE synced_at IS NULL AND id IN "
                                "(SELECT value FROM json_each(?))",
                                t.name)
                          : fmt::format(
                                "UPDATE {0} SET synced_at = ? FROM (SELECT value ->> 0 AS id, "
                                "value ->> 1 AS fp FROM json_each(?)) AS sent WHERE {0}.id = "
                                "sent.id AND {0}.synced_at IS NULL AND fingerprint({1}) = sent.fp",
                                t.name, t.snapshot);
            (void)ex.exec(update, stamp, sent);
        }
    };
    auto tx = db.begin(true);
    if (!tx) {
        mark(db, false);
        return;
    }
    mark(*tx, true);
    (void)tx->commit();
}

}  // namespace dosarin::upload
