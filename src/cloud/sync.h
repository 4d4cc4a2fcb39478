// Upload of every local record not yet uploaded (patients with their medications and
// reminders, one request), its progress events and its log in sync_log, the connectivity
// probe, and the automatic task that runs an upload when the last one is over a week old.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "cloud/auth.h"
#include "cloud/cloud_api.h"
#include "cloud/local_records.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "core/json_record.h"
#include "core/periodic_task.h"

namespace dosarin {

struct SyncStatus {
    bool is_online = false;
    bool is_syncing = false;
    int64_t progress = 0;
    std::string last_sync_at;
    std::string last_status;
    std::string message;

    static constexpr auto jsonFields() {
        using S = SyncStatus;
        return std::tuple{
            field("is_online", &S::is_online),     field("is_syncing", &S::is_syncing),
            field("progress", &S::progress),       field("last_sync_at", &S::last_sync_at),
            field("last_status", &S::last_status), field("message", &S::message)};
    }
};

// Time limits and periods; tests shorten them.
struct SyncTiming {
    std::chrono::milliseconds uploadLimit = std::chrono::seconds(30);
    std::chrono::milliseconds probeLimit = std::chrono::seconds(5);
    long probeRedirects = 10;
    std::chrono::milliseconds firstLook = std::chrono::seconds(15);
    std::chrono::milliseconds lookPeriod = std::chrono::hours(1);
};

// Whether an automatic run is due, given the newest log entry's time stamp ("" when there is
// none): due when there is none, when it cannot be read, or when more than seven days have
// passed since it. The database's "YYYY-MM-DD HH:MM:SS" is UTC; RFC 3339 is read as well.
bool autoSyncDue(const std::string& lastSyncAt, TimePoint now);

// Reads the body of the upload's 200 answer. Only the documented shape counts: a JSON object
// with the whole numbers synced, created and merged, created plus merged being synced, and
// synced the number of patients sent. Anything else fails, so that nothing is marked as
// uploaded on a guess: "failed to parse sync response: ..." for another shape, "the cloud
// service refused the upload: ..." for an answer naming an error, "the cloud service took N
// of the M patients sent" for a count that falls short.
Result<SyncResponse> readSyncAnswer(std::string_view body, size_t patientsSent);

// What a run reports, and the synchronisation screen shows, when no answer came from the
// cloud service: the connection then shows as failed until a run gets through.
inline constexpr std::string_view kCloudUnreachable =
    "The cloud service could not be reached. Your records are safe on this computer.";

// The signed-in account's session, which a run uploads with (its token and pharmacy); App
// hands in the sign-in service's cached one.
using SessionSource = std::function<Result<AuthSession>()>;

// Holds the lifetime context and the in-progress flag; everything else is in the database.
// Destroying the service stops the automatic task.
class SyncService {
  public:
    explicit SyncService(SessionSource session, Clock clock = systemClock(),
                         SyncTiming timing = {});
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // Uploads what is not yet uploaded. Most ways out are reported in the status, not as an
    // error; only one run at a time (a second returns "Sync already in progress").
    Result<SyncStatus> SyncToCloud();
    // Online state (a fresh probe), whether a run is under way and the newest log entry.
    Result<SyncStatus> GetSyncStatus();
    // HEAD to the configured probe address: online only when the final answer is 200.
    Result<bool> CheckNetwork();
    // How many patients, medications and reminders wait to be uploaded (no network call).
    Result<PendingUploads> GetPendingUploads();

    // Where progress events go; set at start-up before any run.
    void SetContext(LifetimeContext ctx);
    // Starts the automatic task (first look after timing.firstLook, then one look per
    // timing.lookPeriod, never overlapping) and returns at once. A second call does nothing.
    void StartAutoSync(LifetimeContext ctx);
    // Ends the automatic task; waits briefly for a look under way, then leaves it to finish
    // on its own (it keeps the service's state alive).
    void StopAutoSync();
    // One look of the automatic task.
    void checkAndRunAutoSync();

    // The upload exchange; the answer or the cause of failure.
    Result<SyncResponse> postSync(const std::string& endpoint, const std::string& body,
                                  size_t patientsSent, const std::string& token);

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::mutex autoSyncMutex_;  // guards autoSyncStarted_
    bool autoSyncStarted_ = false;
    PeriodicTask autoSync_;
};

}  // namespace dosarin
