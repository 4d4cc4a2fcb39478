/*
 * Answers what the store holds and whose it is, and does the writes that change this, all through
 * the Executor the caller passes in. The counting functions fill plain structs, which the
 * describing functions turn into text. Ownership, the code verifier and the import progress share
 * the single store_owner row with id 1, so writeStoreOwner has to create that row before the
 * verifier or the progress can be kept. Nothing here opens a transaction: a caller that needs
 * several steps to hold together has to provide one.
 */
#include "cloud/local_records.h"

#include <array>
#include <utility>
#include <vector>

#include "core/field_protection.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/undo_store.h"

namespace dosarin {

// The lambda's inner callback writes only when a row is delivered. A failed query therefore leaves
// the field at its initial 0, and its error is dropped on purpose.
PendingUploads countPendingUploads(Executor& db) {
    PendingUploads pending;
    auto count = [&](std::string_view sql, int64_t& into) {
        (void)db.queryOne(sql, [&](const Row& r) { into = r.int64(0); });
    };
    // Only NULL counts as waiting: in SQL an empty text is not NULL, so a row holding one would be
    // left out.
    count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL", pending.patients);
    count("SELECT COUNT(*) FROM medications WHERE synced_at IS NULL", pending.medications);
    count("SELECT COUNT(*) FROM reminders WHERE synced_at IS NULL", pending.reminders);
    return pending;
}

// Kinds at zero are skipped before the separator is added, so counts of 1, 0 and 3 give "1
// patient, 3 reminders" with no stray comma.
std::string describePending(const PendingUploads& pending) {
    std::string text;
    auto add = [&](int64_t n, std::string_view one, std::string_view many) {
        if (n == 0) return;
        if (!text.empty()) text += ", ";
        text += fmt::format("{} {}", n, n == 1 ? one : many);
    };
    add(pending.patients, "patient", "patients");
    add(pending.medications, "medication", "medications");
    add(pending.reminders, "reminder", "reminders");
    return text.empty() ? "nothing" : text;
}

// The not-uploaded patients are a subset of patients, not an addition: 10 patients of which 3 wait
// give 10 and 3.
LocalRecords countLocalRecords(Executor& db) {
    LocalRecords records;
    auto count = [&](std::string_view sql, int64_t& into) {
        (void)db.queryOne(sql, [&](const Row& r) { into = r.int64(0); });
    };
    count("SELECT COUNT(*) FROM patients", records.patients);
    count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL", records.patients_not_uploaded);
    count("SELECT COUNT(*) FROM medications WHERE synced_at IS NULL",
          records.medications_not_uploaded);
    count("SELECT COUNT(*) FROM reminders WHERE synced_at IS NULL", records.reminders_not_uploaded);
    // A recall belongs to the call outcome that asked for it: the outcomes are the calls.
    count("SELECT COUNT(*) FROM call_outcomes", records.call_records);
    count("SELECT COUNT(*) FROM phone_reveals", records.reveal_records);
    (void)db.queryOne("SELECT import_total, import_done FROM store_owner WHERE id = 1",
                      [&](const Row& r) {
                          // Without a store_owner row both stay 0, which reads as no import under
                          // way.
                          records.import_total = r.int64(0);
                          records.import_done = r.int64(1);
                      });
    // The owner may come from the cached session, so these two can be filled even when the query
    // above found no row.
    if (auto owner = readStoreOwner(db)) {
        records.pharmacy_id = owner->pharmacyId;
        records.pharmacy_name = owner->pharmacyName;
    }
    (void)db.queryOne("SELECT 1 FROM auth_cache LIMIT 1",
                      [&](const Row&) { records.signed_in = true; });
    // Has to follow the counts, since the text is built from them; called earlier it would say
    // "nothing".
    records.only_here = describeOnlyHere(records);
    return records;
}

// Collects the parts before joining them, because the right separator depends on which part turns
// out to be the last.
std::string describeOnlyHere(const LocalRecords& r) {
    std::vector<std::string> parts;
    auto add = [&](int64_t n, std::string_view one, std::string_view many) {
        if (n > 0) parts.push_back(fmt::format("{} {}", n, n == 1 ? one : many));
    };
    add(r.patients_not_uploaded, "patient not uploaded", "patients not uploaded");
    add(r.medications_not_uploaded, "medication not uploaded", "medications not uploaded");
    add(r.reminders_not_uploaded, "reminder not uploaded", "reminders not uploaded");
    add(r.call_records, "call record", "call records");
    add(r.reveal_records, "reveal record", "reveal records");
    if (parts.empty()) return "nothing";
    std::string text = parts[0];
    // With three parts, i = 1 gives ", " and i = 2 gives " and ", as 2 + 1 equals the size. Two
    // parts are joined by " and " alone, and a single part skips the loop.
    for (size_t i = 1; i < parts.size(); ++i)
        text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
}

// The store_owner row wins over the cached session, whatever pharmacy the latter names.
std::optional<StoreOwner> readStoreOwner(Executor& db) {
    StoreOwner owner;
    auto found = db.queryOne("SELECT pharmacy_id, pharmacy_name FROM store_owner WHERE id = 1",
                             [&](const Row& r) {
                                 owner.pharmacyId = r.text(0);
                                 owner.pharmacyName = r.text(1);
                             });
    // Two checks: the first that the query ran, the second that it found a row. A failed read and
    // a missing row both go on to the fallback.
    if (found && *found) return owner;
    // Rows without a pharmacy are passed over, and the latest cached_at decides if several remain.
    found = db.queryOne(
        "SELECT pharmacy_id, pharmacy_name FROM auth_cache WHERE pharmacy_id != '' ORDER BY "
        "cached_at DESC LIMIT 1",
        [&](const Row& r) {
            owner.pharmacyId = r.text(0);
            owner.pharmacyName = r.text(1);
        });
    if (found && *found) return owner;
    return std::nullopt;
}

// The fixed id keeps the table to one owner. On conflict only the id and name of the pharmacy are
// replaced; the verifier and import counts of an existing row stay, and have their own writers.
Result<> writeStoreOwner(Executor& db, const StoreOwner& owner) {
    auto written = db.exec(
        "INSERT INTO store_owner (id, pharmacy_id, pharmacy_name) VALUES (1, ?, ?) ON "
        "CONFLICT(id) DO UPDATE SET pharmacy_id = excluded.pharmacy_id, pharmacy_name = "
        "excluded.pharmacy_name",
        owner.pharmacyId, owner.pharmacyName);
    if (!written) return std::unexpected(written.error());
    return {};
}

// Yields "salt:hash". The salt is drawn anew on each call, so two verifiers of the same code
// differ and must be checked with codeMatchesVerifier, never against each other. The hashed text
// has to be built identically there, or stored verifiers stop matching.
Result<std::string> makeCodeVerifier(const std::string& code) {
    auto salt = randomHexToken(16);
    if (!salt) return std::unexpected(salt.error());
    return *salt + ":" + HashField("dosarin-security-code:" + *salt + ":" + code);
}

bool codeMatchesVerifier(const std::string& code, const std::string& verifier) {
    const size_t colon = verifier.find(':');
    // An empty verifier has no colon and so matches no code, which covers a store where none was
    // kept.
    if (code.empty() || colon == std::string::npos) return false;
    // The salt is hex and holds no colon, so the first one is the separator: "ab12:9f" splits into
    // salt "ab12" and hash "9f".
    const std::string salt = verifier.substr(0, colon);
    return equalConstantTime(HashField("dosarin-security-code:" + salt + ":" + code),
                             std::string_view(verifier).substr(colon + 1));
}

std::string readCodeVerifier(Executor& db) {
    std::string verifier;
    (void)db.queryOne("SELECT code_verifier FROM store_owner WHERE id = 1",
                      [&](const Row& r) { verifier = r.text(0); });
    return verifier;
}

// An UPDATE that finds no row still succeeds, so without an owner row nothing is stored and no
// error is returned.
Result<> writeCodeVerifier(Executor& db, const std::string& verifier) {
    auto written = db.exec("UPDATE store_owner SET code_verifier = ? WHERE id = 1", verifier);
    if (!written) return std::unexpected(written.error());
    return {};
}

// Stores both numbers as given, without checking done against total. Like the verifier, they need
// the owner row to exist.
Result<> writeImportProgress(Executor& db, int64_t total, int64_t done) {
    auto written = db.exec("UPDATE store_owner SET import_total = ?, import_done = ? WHERE id = 1",
                           total, done);
    if (!written) return std::unexpected(written.error());
    return {};
}

// Returns how many rows went; 0 means that no session was cached and is still a success.
// Afterwards readStoreOwner can answer from store_owner only, so an owner known just from the
// session must be written first.
Result<int64_t> endSession(Executor& db) {
    auto done = db.exec("DELETE FROM auth_cache");
    if (!done) return std::unexpected(done.error());
    return static_cast<int64_t>(done->changes);
}

bool clearLocalRecords(Executor& db, std::string_view logTag) {
    // The call and reveal logs and the recalls go with the records they refer to; the
    // security-code lockout protects this computer and stays.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTables{{
        {"auth_cache", "DELETE FROM auth_cache"},
        {"reminder_recalls", "DELETE FROM reminder_recalls"},
        {"call_outcomes", "DELETE FROM call_outcomes"},
        {"phone_reveals", "DELETE FROM phone_reveals"},
        {"reminders", "DELETE FROM reminders"},
        {"medications", "DELETE FROM medications"},
        {"patients", "DELETE FROM patients"},
        {"sync_log", "DELETE FROM sync_log"},
        // The late list kept from the tables above, after them: their deletes mark it.
        {"late_refills", "DELETE FROM late_refills"},
        {"late_refills_stale", "DELETE FROM late_refills_stale"},
        {"late_refills_as_of", "DELETE FROM late_refills_as_of"},
    }};
    // Deletes kept for undoing hold copies of these records: they go too, so no undo can
    // bring a removed record back.
    forgetDeletedRows();
    bool all = true;
    // Follows the array's order, on which the late-list entries at its end depend.
    for (const auto& [table, sql] : kTables) {
        auto done = db.exec(sql);
        if (!done) {
            logf("[{}] warning: failed to clear {}: {}", logTag, table, done.error().message);
            all = false;
            // A failed delete has no row count to log, so the step ends here and the next table
            // gets its turn.
            continue;
        }
        logf("[{}] cleared {} ({} rows)", logTag, table, done->changes);
    }
    // Records left behind still belong to the pharmacy that owned them.
    if (all) (void)db.exec("DELETE FROM store_owner");
    return all;
}

}  // namespace dosarin
