// What the local store holds on behalf of the cloud: how many records still wait to be
// uploaded, which pharmacy the records belong to (table store_owner), and the clearing of
// every local record at sign-out or before another pharmacy signs in. Sign-out and sign-in
// use these so that no record that never reached the cloud is deleted without being asked
// for, and one pharmacy never sees another's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/database.h"
#include "core/error.h"
#include "core/json_record.h"

namespace dosarin {

// Rows with an empty synced_at, per table.
struct PendingUploads {
    int64_t patients = 0;
    int64_t medications = 0;
    int64_t reminders = 0;

    int64_t total() const { return patients + medications + reminders; }

    static constexpr auto jsonFields() {
        using P = PendingUploads;
        return std::tuple{field("patients", &P::patients), field("medications", &P::medications),
                          field("reminders", &P::reminders)};
    }
};

// Counts each table on its own; a table that cannot be read counts as 0 (a deletion from it
// would fail as well, so none of its rows can be lost).
PendingUploads countPendingUploads(Executor& db);

// "1 patient, 2 medications, 3 reminders": the kinds that are not zero ("nothing" when all
// are).
std::string describePending(const PendingUploads& pending);

struct StoreOwner {
    std::string pharmacyId;
    std::string pharmacyName;
};

// The pharmacy the local records belong to: the store_owner row, or for a store written
// before that table existed, the cached session's pharmacy. nullopt when neither is known.
std::optional<StoreOwner> readStoreOwner(Executor& db);
Result<> writeStoreOwner(Executor& db, const StoreOwner& owner);

// Deletes auth_cache, reminder_recalls, call_outcomes, phone_reveals, reminders, medications,
// patients and sync_log in that order (never security_code_lockout), one
// statement each, logging "[<tag>] cleared <table> (<n> rows)" or a warning; a table that
// cannot be cleared does not keep the others. The owner is forgotten only when every table
// was cleared. Returns whether every table was.
bool clearLocalRecords(Executor& db, std::string_view logTag);

}  // namespace dosarin
