#include "cloud/sync.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/http.h"
#include "core/log.h"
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

// A non-2xx answer is reported with at most this much of its body.
constexpr size_t kErrorBodyLimit = 512;
constexpr auto kAutoSyncAge = std::chrono::seconds(604800);

// Each uploaded row is remembered with a snapshot of every column taken when it was read, so
// the marking after a successful upload touches only rows that are still exactly as sent; a
// row written in between keeps synced_at empty and goes with the next run.
constexpr std::string_view kPatientSnapshot =
    "json_array(first_name, last_name, phone, phone_encrypted, phone_hash, gender, address, "
    "date_of_birth, caregiver_name, caregiver_phone, caregiver_relationship, caregiver_gender, "
    "pharmacy_id, created_at, updated_at)";
constexpr std::string_view kMedicationSnapshot =
    "json_array(patient_id, name, dosage, frequency, start_date, end_date, refill_date, duration, "
    "is_refillable, prescribed_by, notes, created_at)";
constexpr std::string_view kReminderSnapshot =
    "json_array(medication_id, patient_id, title, reminder_time, repeat_pattern, is_active, "
    "last_triggered, created_at)";

enum class Table : uint8_t { Patients, Medications, Reminders };

struct RowMark {
    int64_t id;
    size_t fingerprint;
    Table table;
};

size_t fingerprint(std::string_view snapshot) {
    return std::hash<std::string_view>{}(snapshot);
}

// What a run uploads: the request body, written entry by entry while collecting (no list of
// entries is held beside it), and the rows to mark once the upload has been taken.
struct Collected {
    HttpBodyParts body;
    size_t patients = 0;
    std::vector<RowMark> marks;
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

std::vector<SyncMedicationPayload> collectMedications(Executor& db, int64_t patientId,
                                                      std::vector<RowMark>& marks) {
    std::vector<SyncMedicationPayload> out;
    // A column without value is sent as empty text rather than leaving the row out: a row
    // left out would never be uploaded.
    (void)db.query(
        sql("SELECT name, dosage, frequency, start_date, end_date, refill_date, notes, id, ",
            kMedicationSnapshot, " FROM medications WHERE patient_id = ? AND synced_at IS NULL"),
        [&](const Row& r) {
            out.push_back(
                {r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6)});
            marks.push_back({r.int64(7), fingerprint(r.text(8)), Table::Medications});
        },
        patientId);
    return out;
}

std::vector<SyncReminderPayload> collectReminders(Executor& db, int64_t patientId,
                                                  std::vector<RowMark>& marks) {
    std::vector<SyncReminderPayload> out;
    (void)db.query(
        sql("SELECT title, reminder_time, repeat_pattern, is_active, COALESCE(last_triggered, ''), "
            "id, ",
            kReminderSnapshot, " FROM reminders WHERE patient_id = ? AND synced_at IS NULL"),
        [&](const Row& r) {
            SyncReminderPayload p;
            p.title = r.text(0);
            p.reminder_time = r.text(1);
            p.repeat_pattern = r.text(2);
            p.is_active = r.int64(3) == 1;
            p.last_triggered = r.text(4);
            out.push_back(std::move(p));
            marks.push_back({r.int64(5), fingerprint(r.text(6)), Table::Reminders});
        },
        patientId);
    return out;
}

// Reads everything to upload in one read transaction, so the rows and their fingerprints are
// one consistent picture, and writes the request body as it goes.
Result<Collected> collectUnsyncedPatients(Database& db, const std::string& pharmacyId) {
    struct PatientRow {
        int64_t id;
        std::string first, last, phoneSealed;
        bool unsynced;
        size_t fingerprint;
    };
    auto tx = db.begin();
    if (!tx) return failWrap("failed to query unsynced patients", tx.error());

    std::vector<PatientRow> rows;
    auto read = tx->query(sql("SELECT DISTINCT p.id, p.first_name, p.last_name, p.phone_encrypted, "
                              "p.synced_at IS NULL, ",
                              kPatientSnapshot,
                              " FROM patients p WHERE p.synced_at IS NULL OR EXISTS (SELECT 1 FROM "
                              "medications m WHERE "
                              "m.patient_id = p.id AND m.synced_at IS NULL) OR EXISTS (SELECT 1 "
                              "FROM reminders r WHERE "
                              "r.patient_id = p.id AND r.synced_at IS NULL)"),
                          [&](const Row& r) {
                              rows.push_back({r.int64(0), r.text(1), r.text(2), r.text(3),
                                              r.int64(4) != 0, fingerprint(r.text(5))});
                          });
    if (!read) return failWrap("failed to query unsynced patients", read.error());

    Collected out;
    out.body.append("{\"pharmacy_id\":");
    out.body.append(dumpJson(Json(pharmacyId)));
    out.body.append(",\"patients\":[");
    for (PatientRow& row : rows) {
        auto phone = DecryptField(row.phoneSealed);
        if (!phone || phone->empty()) {
            // Left unmarked as well: it never reached the cloud.
            logf("[Sync.Collect] skipping patient {} — no valid phone", row.id);
            continue;
        }
        SyncPatientPayload entry;
        entry.first_name = std::move(row.first);
        entry.last_name = std::move(row.last);
        entry.phone = std::move(*phone);
        entry.medications = collectMedications(*tx, row.id, out.marks);
        entry.reminders = collectReminders(*tx, row.id, out.marks);
        if (row.unsynced) out.marks.push_back({row.id, row.fingerprint, Table::Patients});
        // Encoding cannot fail: invalid UTF-8 in a text is replaced, not refused.
        if (out.patients > 0) out.body.append(",");
        out.body.append(dumpJson(toJson(entry)));
        ++out.patients;
        row = PatientRow{};
    }
    out.body.append("]}");
    (void)tx->commit();
    return out;
}

// Marks a row only if it still reads exactly as it was sent.
void markSynced(Database& db, const Collected& c, const std::string& stamp) {
    auto mark = [&](Executor& ex) {
        for (const RowMark& m : c.marks) {
            std::string_view table = m.table == Table::Patients      ? "patients"
                                     : m.table == Table::Medications ? "medications"
                                                                     : "reminders";
            std::string_view snapshot = m.table == Table::Patients      ? kPatientSnapshot
                                        : m.table == Table::Medications ? kMedicationSnapshot
                                                                        : kReminderSnapshot;
            bool same = false;
            (void)ex.queryOne(
                sql(sql("SELECT ", snapshot, " FROM "), table,
                    " WHERE id = ? AND synced_at IS NULL"),
                [&](const Row& r) { same = fingerprint(r.text(0)) == m.fingerprint; }, m.id);
            if (same)
                (void)ex.exec(sql("UPDATE ", table, " SET synced_at = ? WHERE id = ?"), stamp,
                              m.id);
        }
    };
    auto tx = db.begin(true);
    if (!tx) {
        mark(db);
        return;
    }
    mark(*tx);
    (void)tx->commit();
}

Result<bool> checkNetwork(State& s) {
    const std::string probe = GetConfig().ProbeURL;
    auto status = httpHead(probe, s.timing.probeLimit, s.timing.probeRedirects);
    return status && *status == 200;
}

template <class Body>
Result<SyncResponse> postSync(State& s, const std::string& endpoint, const Body& body,
                              const std::string& token) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    auto response =
        httpPost(endpoint, body, headers, HttpPostOptions{.limit = s.timing.uploadLimit});
    if (!response) return failWrap("network error", response.error());
    if (response->status != 200) {
        std::string_view text = response->body;
        if (text.size() > kErrorBodyLimit) text = text.substr(0, kErrorBodyLimit);
        return fail(fmt::format("server returned status {}: {}", response->status, text));
    }
    if (response->bodyError)
        return failWrap("failed to parse sync response", Error(*response->bodyError));
    return readSyncAnswer(response->body);
}

Result<SyncStatus> getSyncStatus(State& s) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    SyncStatus status;
    status.is_online = checkNetwork(s).value_or(false);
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

    auto answer = postSync(s, endpoint, collected->body, session->session_token);
    if (!answer) {
        const std::string& cause = answer.error().message;
        logf("[Sync.SyncToCloud] API error: {}", cause);
        logSync("error", 0, cause);
        emitProgress(s, 100, "Sync failed: " + cause);
        status.message = "Sync failed: " + cause;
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
    status.message = fmt::format("Synced {} patients ({} new, {} updated)", answer->synced,
                                 answer->created, answer->merged);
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

Result<SyncResponse> readSyncAnswer(std::string_view body) {
    auto parsed = parseJson(body);
    if (!parsed) return failWrap("failed to parse sync response", parsed.error());
    SyncResponse answer;
    if (auto read = fromJson(*parsed, answer); !read)
        return failWrap("failed to parse sync response", read.error());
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
                                           const std::string& token) {
    return dosarin::postSync(*state_, endpoint, body, token);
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
