// What the local store holds on behalf of the cloud: how many records still wait to be
// uploaded and how many exist only on this computer, which pharmacy the records belong to
// (table store_owner, with a verifier of its security code and the sign-in import under
// way), and the clearing of every local record when they are removed on purpose. Sign-out
// keeps the records; they go only through that removal, so nothing that never reached the
// cloud is deleted without being asked for, and one pharmacy never sees another's records.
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

// What the store holds for its pharmacy, and what of it exists only on this computer: the
// records not yet uploaded, the call records (outcomes and recalls) and the reveal records,
// which nothing uploads. Also whether the last sign-in's import is unfinished
// (import_total > 0: it brought import_done of import_total patients in).
struct LocalRecords {
    std::string pharmacy_id;  // empty: the store belongs to no pharmacy
    std::string pharmacy_name;
    int64_t patients = 0;
    int64_t patients_not_uploaded = 0;
    int64_t medications_not_uploaded = 0;
    int64_t reminders_not_uploaded = 0;
    int64_t call_records = 0;
    int64_t reveal_records = 0;
    int64_t import_total = 0;
    int64_t import_done = 0;
    std::string only_here;  // describeOnlyHere of the counts
    bool signed_in = false;

    // The counts only: what a removal compares with what was shown.
    bool sameCounts(const LocalRecords& o) const {
        return patients == o.patients && patients_not_uploaded == o.patients_not_uploaded &&
               medications_not_uploaded == o.medications_not_uploaded &&
               reminders_not_uploaded == o.reminders_not_uploaded &&
               call_records == o.call_records && reveal_records == o.reveal_records;
    }
    // Any row of the pharmacy's at all (records or logs).
    bool any() const {
        return patients + medications_not_uploaded + reminders_not_uploaded + call_records +
                   reveal_records >
               0;
    }

    static constexpr auto jsonFields() {
        using L = LocalRecords;
        return std::tuple{field("pharmacy_id", &L::pharmacy_id),
                          field("pharmacy_name", &L::pharmacy_name),
                          field("patients", &L::patients),
                          field("patients_not_uploaded", &L::patients_not_uploaded),
                          field("medications_not_uploaded", &L::medications_not_uploaded),
                          field("reminders_not_uploaded", &L::reminders_not_uploaded),
                          field("call_records", &L::call_records),
                          field("reveal_records", &L::reveal_records),
                          field("import_total", &L::import_total),
                          field("import_done", &L::import_done),
                          field("only_here", &L::only_here),
                          field("signed_in", &L::signed_in)};
    }
};

// Counts in one reading (the caller's transaction makes it one moment); a table that cannot
// be read counts as 0.
LocalRecords countLocalRecords(Executor& db);

// "3 patients not uploaded, 41 call records and 12 reveal records": the kinds that are not
// zero, or "nothing".
std::string describeOnlyHere(const LocalRecords& records);

struct StoreOwner {
    std::string pharmacyId;
    std::string pharmacyName;
};

// The pharmacy the local records belong to: the store_owner row, or for a store written
// before that table existed, the cached session's pharmacy. nullopt when neither is known.
std::optional<StoreOwner> readStoreOwner(Executor& db);
Result<> writeStoreOwner(Executor& db, const StoreOwner& owner);

// A verifier of the owner's security code (random salt and a hash; the code cannot be read
// back from it), kept after sign-out so that only who knows the code removes the records.
Result<std::string> makeCodeVerifier(const std::string& code);
bool codeMatchesVerifier(const std::string& code, const std::string& verifier);
// The verifier kept for the store's owner; empty when none is (a store from before it was).
std::string readCodeVerifier(Executor& db);
Result<> writeCodeVerifier(Executor& db, const std::string& verifier);

// The sign-in import's progress in store_owner: begun with the number of patients in the
// answer, advanced batch by batch, and forgotten when it finishes.
Result<> writeImportProgress(Executor& db, int64_t total, int64_t done);

// Ends the session: deletes the cached session (token and codes); the records stay.
Result<int64_t> endSession(Executor& db);

// For removal and the discarding sign-out: deletes auth_cache, reminder_recalls, call_outcomes,
// phone_reveals, reminders, medications, patients and sync_log in that order (never
// security_code_lockout), one statement each, logging "[<tag>] cleared <table> (<n> rows)" or a
// warning; a table that cannot be cleared does not keep the others. The owner is forgotten only
// when every table was cleared. Returns whether every table was.
bool clearLocalRecords(Executor& db, std::string_view logTag);

}  // namespace dosarin
