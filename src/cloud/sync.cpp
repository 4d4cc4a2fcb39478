#include "cloud/sync.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/http.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_text.h"

namespace dosarin {

struct SyncService::State {
    SessionSource session;
    Clock clock;
    SyncTiming timing;

    std::mutex ctxMutex;
    LifetimeContext ctx;
    std::atomic<bool> isSyncing{false};
};

namespace {

using State = SyncService::State;

constexpr auto kAutoSyncAge = std::chrono::seconds(604800);
constexpr std::string_view kParseFailure = "failed to parse sync response";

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

enum class Table : uint8_t { Patients, Medications, Reminders };

struct RowMark {
    int64_t id;
    int64_t fingerprint;
    Table table;
};

// What a run uploads: the request body, written entry by entry while collecting (no list of
// entries is held beside it), and the rows to mark once the upload has been taken.
struct Collected {
    HttpBodyParts body;
    size_t patients = 0;
    std::vector<RowMark> marks;
    // The file's data version as read; the same version at marking means no row changed.
    std::optional<uint32_t> version;
};

std::string sql(std::string_view a, std::string_view b, std::string_view c = "") {
    std::string s(a);
    s += b;
    s += c;
    return s;
}

void emitProgress(State& s, int64_t percent, const std::string& message) {
    logf("[Sync.Progress] {}% — {}", percent, message);
    LifetimeContext ctx;
    {
        std::lock_guard lock(s.ctxMutex);
        ctx = s.ctx;
    }
    if (ctx) ctx->emit("sync:progress", Json{{"progress", percent}, {"message", message}});
}

void logSync(const std::string& status, int64_t records, const std::string& errorText) {
    auto db = GetDB();
    if (!db) {
        logf("[Sync.LogSync] failed to log sync: {}", db.error().message);
        return;
    }
    (void)(*db)->exec(
        "INSERT INTO sync_log (sync_type, status, records_synced, error_message) VALUES (?, ?, ?, "
        "?)",
        "full", status, records, errorText);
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

// Reads everything to upload in one read transaction, so the rows and their fingerprints are
// one consistent picture, and writes the request body as it goes.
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

Result<bool> checkNetwork(State& s) {
    const std::string probe = GetConfig().ProbeURL;
    auto status = httpHead(probe, s.timing.probeLimit, s.timing.probeRedirects);
    return status && *status == 200;
}

// The upload exchange. `unreachable`, when given, is set when no answer came at all.
template <class Body>
Result<SyncResponse> postSync(State& s, const std::string& endpoint, const Body& body,
                              size_t patientsSent, const std::string& token,
                              bool* unreachable = nullptr) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    auto response =
        httpPost(endpoint, body, headers, HttpPostOptions{.limit = s.timing.uploadLimit});
    if (!response) {
        if (unreachable) *unreachable = true;
        return failWrap("network error", response.error());
    }
    // An error page is reported with its start only, cut as the log cuts values.
    if (response->status != 200)
        return fail(fmt::format("server returned status {}: {}", response->status,
                                cutForLog(response->body)));
    if (response->bodyError) return failWrap(kParseFailure, Error(*response->bodyError));
    return readSyncAnswer(response->body, patientsSent);
}

Result<SyncStatus> getSyncStatus(State& s) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    SyncStatus status;
    const bool probeAnswered = checkNetwork(s).value_or(false);
    status.is_syncing = s.isSyncing.load();
    auto found = (*db)->queryOne(
        "SELECT COALESCE(status, ''), COALESCE(synced_at, ''), COALESCE(error_message, '') FROM "
        "sync_log "
        "ORDER BY synced_at DESC, id DESC LIMIT 1",
        [&](const Row& r) {
            status.last_status = r.text(0);
            status.last_sync_at = r.text(1);
            status.message = r.text(2);
        });
    if (!found || !*found) {
        status.last_status = "never";
        status.message = "No sync has been performed yet";
        status.last_sync_at.clear();
    }
    // The probe's site may answer while the cloud service does not: after a run that could
    // not reach the cloud, the connection shows as failed until a run gets through.
    const bool cloudUnreachable =
        status.last_status == "error" && status.message == kCloudUnreachable;
    status.is_online = probeAnswered && !cloudUnreachable;
    return status;
}

// Clears the in-progress flag on every way out of a run, exceptions included.
struct SyncClaim {
    std::atomic<bool>& flag;
    ~SyncClaim() { flag.store(false); }
};

Result<SyncStatus> syncToCloud(State& s) {
    SyncStatus status;
    if (s.isSyncing.load()) {
        status.is_syncing = true;
        status.message = "Sync already in progress";
        return status;
    }
    logLine("[Sync.SyncToCloud] starting sync");
    if (!checkNetwork(s).value_or(false)) {
        logLine("[Sync.SyncToCloud] no network — aborting");
        status.message = "No internet connection available. Data will sync when online.";
        return status;
    }
    auto session = s.session();
    if (!session || !session->is_logged_in) {
        logLine("[Sync.SyncToCloud] no active session — cannot sync");
        status.message = "Not logged in. Please log in first.";
        return status;
    }
    if (s.isSyncing.exchange(true)) {
        status.is_syncing = true;
        status.message = "Sync already in progress";
        return status;
    }
    SyncClaim claim{s.isSyncing};

    emitProgress(s, 0, "Starting sync...");
    auto db = GetDB();
    if (!db) return std::unexpected(db.error());

    emitProgress(s, 10, "Collecting unsynced data...");
    auto collected = collectUnsyncedPatients(**db, session->pharmacy_id);
    if (!collected) {
        const std::string& cause = collected.error().message;
        logf("[Sync.SyncToCloud] failed to collect data: {}", cause);
        logSync("error", 0, cause);
        status.message = "Failed to collect data: " + cause;
        return status;
    }

    if (collected->patients == 0) {
        logLine("[Sync.SyncToCloud] nothing to sync");
        emitProgress(s, 100, "Everything is up to date");
        status.is_online = true;
        status.progress = 100;
        status.last_sync_at = formatRfc3339Local(s.clock());
        status.last_status = "success";
        status.message = "Everything is already synced";
        return status;
    }

    const size_t count = collected->patients;
    emitProgress(s, 30, fmt::format("Syncing {} patients...", count));
    const std::string endpoint = GetConfig().APIURL + "/sync";
    logf("[Sync.SyncToCloud] posting to {} ({} bytes, {} patients)", endpoint, collected->body.size,
         count);
    emitProgress(s, 50, "Uploading to cloud...");

    bool unreachable = false;
    auto answer =
        postSync(s, endpoint, collected->body, count, session->session_token, &unreachable);
    if (!answer) {
        const std::string& cause = answer.error().message;
        logf("[Sync.SyncToCloud] API error: {}", cause);
        // No answer at all: the client's text (address, port, system error) is for the log;
        // the pharmacist reads what it means for them. Other causes come cut already.
        const std::string shown =
            unreachable ? std::string(kCloudUnreachable) : "Sync failed: " + cause;
        logSync("error", 0, unreachable ? std::string(kCloudUnreachable) : cause);
        emitProgress(s, 100, shown);
        status.message = shown;
        return status;
    }

    emitProgress(s, 80, "Marking records as synced...");
    const std::string stamp = formatRfc3339Local(s.clock());
    markSynced(**db, *collected, stamp);
    emitProgress(s, 100, "Sync complete!");
    logSync("success", answer->created + answer->merged, "");
    logf("[Sync.SyncToCloud] sync complete: synced={}, created={}, merged={}", answer->synced,
         answer->created, answer->merged);
    status.is_online = true;
    status.progress = 100;
    status.last_sync_at = stamp;
    status.last_status = "success";
    status.message = fmt::format("Synced {} patient{} ({} new, {} updated)", answer->synced,
                                 answer->synced == 1 ? "" : "s", answer->created, answer->merged);
    return status;
}

void checkAndRunAutoSync(State& s) {
    if (s.isSyncing.load()) return;
    auto status = getSyncStatus(s);
    if (!status) return;
    if (!autoSyncDue(status->last_sync_at, s.clock())) return;
    if (!checkNetwork(s).value_or(false)) return;
    logLine(
        "[Sync.AutoSync] Triggering automatic sync (over 1 week since last sync or never synced)");
    (void)syncToCloud(s);
}

}  // namespace

Result<SyncResponse> readSyncAnswer(std::string_view body, size_t patientsSent) {
    auto parsed = parseJson(body);
    if (!parsed) return failWrap(kParseFailure, parsed.error());
    if (!parsed->is_object()) return failWrap(kParseFailure, Error("not a JSON object"));
    // A member by its key, matched without regard to letter case as every reader matches.
    auto member = [&](std::string_view key) -> const Json* {
        for (const auto& [name, value] : parsed->items())
            if (equalsIgnoreCaseAscii(name, key)) return &value;
        return nullptr;
    };
    // An answer that names an error is a refusal, whatever else it holds.
    if (const Json* error = member("error");
        error && !error->is_null() &&
        !(error->is_string() && error->get_ref<const std::string&>().empty())) {
        std::string text = error->is_string() ? error->get<std::string>() : dumpJson(*error);
        return fail("the cloud service refused the upload: " + cutForLog(text));
    }
    SyncResponse answer;
    if (auto read = fromJson(*parsed, answer); !read) return failWrap(kParseFailure, read.error());
    for (std::string_view key : {"synced", "created", "merged"}) {
        const Json* count = member(key);
        if (!count || !count->is_number_integer())
            return failWrap(kParseFailure, Error(fmt::format("no count \"{}\"", key)));
    }
    if (answer.created < 0 || answer.merged < 0 || answer.synced < 0 ||
        answer.created > answer.synced || answer.merged != answer.synced - answer.created)
        return failWrap(kParseFailure,
                        Error(fmt::format("the counts do not agree (synced {}, created {}, "
                                          "merged {})",
                                          answer.synced, answer.created, answer.merged)));
    if (answer.synced != static_cast<int64_t>(patientsSent))
        return fail(fmt::format("the cloud service took {} of the {} patients sent", answer.synced,
                                patientsSent));
    return answer;
}

bool autoSyncDue(const std::string& lastSyncAt, TimePoint now) {
    if (lastSyncAt.empty()) return true;
    auto when = parseDateTime(lastSyncAt);
    if (!when) return true;
    // Compared without subtracting the stamp: a far one is the clock's first or last moment.
    return when->toTimePoint() < now - kAutoSyncAge;
}

SyncService::SyncService(SessionSource session, Clock clock, SyncTiming timing)
    : state_(std::make_shared<State>()) {
    state_->session = std::move(session);
    state_->clock = std::move(clock);
    state_->timing = timing;
}

SyncService::~SyncService() {
    StopAutoSync();
}

Result<SyncStatus> SyncService::SyncToCloud() {
    return syncToCloud(*state_);
}
Result<SyncStatus> SyncService::GetSyncStatus() {
    return getSyncStatus(*state_);
}
Result<bool> SyncService::CheckNetwork() {
    return checkNetwork(*state_);
}
Result<PendingUploads> SyncService::GetPendingUploads() {
    auto db = GetDB();
    if (!db) return failWrap("database error", db.error());
    return countPendingUploads(**db);
}
void SyncService::checkAndRunAutoSync() {
    dosarin::checkAndRunAutoSync(*state_);
}

Result<SyncResponse> SyncService::postSync(const std::string& endpoint, const std::string& body,
                                           size_t patientsSent, const std::string& token) {
    return dosarin::postSync(*state_, endpoint, body, patientsSent, token);
}

void SyncService::SetContext(LifetimeContext ctx) {
    std::lock_guard lock(state_->ctxMutex);
    state_->ctx = std::move(ctx);
}

void SyncService::StartAutoSync(LifetimeContext ctx) {
    {
        std::lock_guard lock(state_->ctxMutex);
        if (!state_->ctx) state_->ctx = std::move(ctx);
    }
    std::lock_guard lock(autoSyncMutex_);
    if (autoSyncStarted_) return;
    autoSyncStarted_ = true;
    // The looks share the state, so a look left running by StopAutoSync stays safe.
    // The hourly timer starts once the first look is over.
    autoSync_.start(state_->timing.firstLook, state_->timing.lookPeriod,
                    PeriodicTask::CountFrom::firstRunEnd,
                    [state = state_] { dosarin::checkAndRunAutoSync(*state); });
}

void SyncService::StopAutoSync() {
    // A look under way may hold an upload for up to its time limit; the process need not
    // wait for it.
    autoSync_.stop(std::chrono::seconds(2));
}

}  // namespace dosarin
