/*
 * Uploads the local rows that still wait for the cloud, one run at a time, and reports how the
 * last run went. A run probes the network, takes the session, claims the in-progress flag,
 * collects the rows into one request body, posts it, and marks the rows only after readSyncAnswer
 * has accepted the reply; a failed run leaves them waiting for the next one. The work is done by
 * free functions on a shared State, to which the SyncService methods hand their calls, so a manual
 * and an automatic run take the same path. The newest sync_log entry links the runs: getSyncStatus
 * shows it, and autoSyncDue judges its age.
 */
#include "cloud/sync.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cloud/upload_rows.h"
#include "core/config.h"
#include "core/database.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_text.h"

namespace dosarin {

// Owned jointly by the service and the closure of the automatic task, so a look that outlasts the
// service still has everything it uses. The session source, clock and timing are set in the
// constructor and then only read, without a lock; what changes later is either behind ctxMutex or
// atomic.
struct SyncService::State {
    SessionSource session;
    Clock clock;
    SyncTiming timing;

    std::mutex ctxMutex;
    LifetimeContext ctx;
    // Set only by the exchange in syncToCloud and cleared only by SyncClaim; other code just reads
    // it.
    std::atomic<bool> isSyncing{false};
};

namespace {

using State = SyncService::State;

// Seven days: 7 * 24 * 3600 = 604800 seconds.
constexpr auto kAutoSyncAge = std::chrono::seconds(604800);
constexpr std::string_view kParseFailure = "failed to parse sync response";

void emitProgress(State& s, int64_t percent, const std::string& message) {
    logf("[Sync.Progress] {}% — {}", percent, message);
    LifetimeContext ctx;
    {
        // The context is copied under the lock and used after its release: the mutex is not
        // recursive, so a listener that called SetContext from within emit would otherwise
        // deadlock.
        std::lock_guard lock(s.ctxMutex);
        ctx = s.ctx;
    }
    if (ctx) ctx->emit("sync:progress", Json{{"progress", percent}, {"message", message}});
}

// The error text matters beyond display: getSyncStatus compares it with kCloudUnreachable, so that
// constant must be stored unchanged. A failure to write the entry does not alter the outcome of
// the run.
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

// A probe that gets no answer gives false, not an error, so callers treat offline and failed
// alike.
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
    // Only this branch sets unreachable. A reply with status 500, or one that cannot be read,
    // still proves that the service was reached and is reported with its own cause.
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
    // The probe may take as long as its time limit, so it comes before the flag and the log are
    // read; the other way round, both could be out of date by the time they are returned.
    const bool probeAnswered = checkNetwork(s).value_or(false);
    status.is_syncing = s.isSyncing.load();
    // Entries with equal time stamps are told apart by id, the later one winning.
    auto found = (*db)->queryOne(
        "SELECT COALESCE(status, ''), COALESCE(synced_at, ''), COALESCE(error_message, '') FROM "
        "sync_log "
        "ORDER BY synced_at DESC, id DESC LIMIT 1",
        [&](const Row& r) {
            status.last_status = r.text(0);
            status.last_sync_at = r.text(1);
            status.message = r.text(2);
        });
    // A failed query is shown like an empty log. The empty last_sync_at also makes autoSyncDue
    // answer that a run is due.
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

// Returns an error only when the database cannot be had; every other failure is told in the status
// message. The ways out before the claim write nothing to sync_log, so being offline or signed out
// does not replace the last entry.
Result<SyncStatus> syncToCloud(State& s) {
    SyncStatus status;
    // A quick way out that spares the probe. It does not claim anything: two callers can both pass
    // here, and the exchange further down decides between them.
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
    // exchange sets the flag and returns its former value in one step, so of two callers arriving
    // together only one sees false and goes on.
    if (s.isSyncing.exchange(true)) {
        status.is_syncing = true;
        status.message = "Sync already in progress";
        return status;
    }
    // Must come after the exchange has succeeded: created earlier, it would clear the flag of
    // another caller's run on the way out.
    SyncClaim claim{s.isSyncing};

    emitProgress(s, 0, "Starting sync...");
    auto db = GetDB();
    if (!db) return std::unexpected(db.error());

    emitProgress(s, 10, "Collecting unsynced data...");
    auto collected = upload::collectUnsyncedPatients(**db, session->pharmacy_id);
    if (!collected) {
        const std::string& cause = collected.error().message;
        logf("[Sync.SyncToCloud] failed to collect data: {}", cause);
        logSync("error", 0, cause);
        status.message = "Failed to collect data: " + cause;
        return status;
    }

    // No request is sent and no log entry written here; the time stamp goes into the returned
    // status alone.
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
    upload::markSynced(**db, *collected, stamp);
    emitProgress(s, 100, "Sync complete!");
    // The sum equals answer->synced, since readSyncAnswer has refused counts that disagree.
    logSync("success", answer->created + answer->merged, "");
    logf("[Sync.SyncToCloud] sync complete: synced={}, created={}, merged={}", answer->synced,
         answer->created, answer->merged);
    status.is_online = true;
    status.progress = 100;
    status.last_sync_at = stamp;
    status.last_status = "success";
    // With synced 1, created 1 and merged 0 this reads "Synced 1 patient (1 new, 0 updated)".
    status.message = fmt::format("Synced {} patient{} ({} new, {} updated)", answer->synced,
                                 answer->synced == 1 ? "" : "s", answer->created, answer->merged);
    return status;
}

// The age is that of the newest log entry, whatever its status. A look that finds a run under way,
// no database, or no network simply ends, and the next look tries again.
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

// The order of the checks decides which cause is reported: an error member is looked for before
// the counts, so a refusal is not mistaken for a reply with missing numbers.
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
        // Text is quoted as it is; another kind of value, such as an object, is shown as its JSON.
        std::string text = error->is_string() ? error->get<std::string>() : dumpJson(*error);
        return fail("the cloud service refused the upload: " + cutForLog(text));
    }
    SyncResponse answer;
    if (auto read = fromJson(*parsed, answer); !read) return failWrap(kParseFailure, read.error());
    // A count that is missing, or written as 2.0 or "2", fails the reading instead of passing as
    // zero or being rounded.
    for (std::string_view key : {"synced", "created", "merged"}) {
        const Json* count = member(key);
        if (!count || !count->is_number_integer())
            return failWrap(kParseFailure, Error(fmt::format("no count \"{}\"", key)));
    }
    // Subtracting avoids the overflow that created + merged could run into with huge values; by
    // then 0 <= created <= synced holds. Synced 5 and created 2 leave 3, so merged 3 passes and
    // merged 4 fails.
    if (answer.created < 0 || answer.merged < 0 || answer.synced < 0 ||
        answer.created > answer.synced || answer.merged != answer.synced - answer.created)
        return failWrap(kParseFailure,
                        Error(fmt::format("the counts do not agree (synced {}, created {}, "
                                          "merged {})",
                                          answer.synced, answer.created, answer.merged)));
    // Counts can agree with each other and still fall short: 3 patients sent and an answer of
    // synced 2, created 1, merged 1 ends here.
    if (answer.synced != static_cast<int64_t>(patientsSent))
        return fail(fmt::format("the cloud service took {} of the {} patients sent", answer.synced,
                                patientsSent));
    return answer;
}

// The limit is strict: at noon on the 15th, an entry from 11:59 on the 8th is due, while one from
// exactly noon on the 8th is not yet.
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
    // The qualified name is needed: inside the class the plain name finds this member, which takes
    // no argument.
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
        // Fills in a context only where none is set, so one given earlier through SetContext is
        // kept.
        if (!state_->ctx) state_->ctx = std::move(ctx);
    }
    // Keeps two simultaneous calls from both starting the task. StopAutoSync does not reset the
    // flag, so a start after a stop does nothing either.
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
