#include "cloud/local_records.h"

#include <array>
#include <utility>

#include "core/log.h"

namespace dosarin {

PendingUploads countPendingUploads(Executor& db) {
    PendingUploads pending;
    auto count = [&](std::string_view sql, int64_t& into) {
        (void)db.queryOne(sql, [&](const Row& r) { into = r.int64(0); });
    };
    count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL", pending.patients);
    count("SELECT COUNT(*) FROM medications WHERE synced_at IS NULL", pending.medications);
    count("SELECT COUNT(*) FROM reminders WHERE synced_at IS NULL", pending.reminders);
    return pending;
}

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

std::optional<StoreOwner> readStoreOwner(Executor& db) {
    StoreOwner owner;
    auto found = db.queryOne("SELECT pharmacy_id, pharmacy_name FROM store_owner WHERE id = 1",
                             [&](const Row& r) {
                                 owner.pharmacyId = r.text(0);
                                 owner.pharmacyName = r.text(1);
                             });
    if (found && *found) return owner;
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

Result<> writeStoreOwner(Executor& db, const StoreOwner& owner) {
    auto written = db.exec(
        "INSERT INTO store_owner (id, pharmacy_id, pharmacy_name) VALUES (1, ?, ?) ON "
        "CONFLICT(id) DO UPDATE SET pharmacy_id = excluded.pharmacy_id, pharmacy_name = "
        "excluded.pharmacy_name",
        owner.pharmacyId, owner.pharmacyName);
    if (!written) return std::unexpected(written.error());
    return {};
}

bool clearLocalRecords(Executor& db, std::string_view logTag) {
    // The call and reveal logs and the recalls go with the records they refer to; the
    // security-code lockout protects this computer and stays.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTables{{
        {"auth_cache", "DELETE FROM auth_cache"},
        {"reminder_recalls", "DELETE FROM reminder_recalls"},
        {"call_outcomes", "DELETE FROM call_outcomes"},
        {"phone_reveals", "DELETE FROM phone_reveals"},
        {"reminders", "DELETE FROM reminders"},
        {"medications", "DELETE FROM medications"},
        {"patients", "DELETE FROM patients"},
        {"sync_log", "DELETE FROM sync_log"},
    }};
    bool all = true;
    for (const auto& [table, sql] : kTables) {
        auto done = db.exec(sql);
        if (!done) {
            logf("[{}] warning: failed to clear {}: {}", logTag, table, done.error().message);
            all = false;
            continue;
        }
        logf("[{}] cleared {} ({} rows)", logTag, table, done->changes);
    }
    // Records left behind still belong to the pharmacy that owned them.
    if (all) (void)db.exec("DELETE FROM store_owner");
    return all;
}

}  // namespace dosarin
