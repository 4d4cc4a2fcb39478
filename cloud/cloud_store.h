// The cloud service's own SQLite file: pharmacies' patients with their medications and
// reminders, and the sessions issued at sign-in (only a SHA-256 of each token is kept).
// A new, empty file is seeded from the demo patients document, whose dates may be written
// relative to the day of seeding, so the demo's reminders are never months old.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/database.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_record.h"

namespace dosarin::cloud {

// The wire records of an upload entry; the seed file uses the same shapes plus created_at.
struct CloudMedication {
    std::string name, dosage, frequency, start_date, end_date, refill_date, notes, created_at;
    static constexpr auto jsonFields() {
        using M = CloudMedication;
        return std::tuple{field("name", &M::name),           field("dosage", &M::dosage),
                          field("frequency", &M::frequency), field("start_date", &M::start_date),
                          field("end_date", &M::end_date),   field("refill_date", &M::refill_date),
                          field("notes", &M::notes),         field("created_at", &M::created_at)};
    }
};

struct CloudReminder {
    std::string title, reminder_time, repeat_pattern;
    bool is_active = false;
    std::string medication_id, last_triggered, created_at;
    static constexpr auto jsonFields() {
        using R = CloudReminder;
        return std::tuple{field("title", &R::title),
                          field("reminder_time", &R::reminder_time),
                          field("repeat_pattern", &R::repeat_pattern),
                          field("is_active", &R::is_active),
                          field("medication_id", &R::medication_id),
                          field("last_triggered", &R::last_triggered),
                          field("created_at", &R::created_at)};
    }
};

struct CloudPatient {
    std::string first_name, last_name, phone, created_at;
    std::vector<CloudMedication> medications;
    std::vector<CloudReminder> reminders;
    static constexpr auto jsonFields() {
        using P = CloudPatient;
        return std::tuple{field("first_name", &P::first_name),
                          field("last_name", &P::last_name),
                          field("phone", &P::phone),
                          field("created_at", &P::created_at),
                          field("medications", &P::medications),
                          field("reminders", &P::reminders)};
    }
};

struct MergeCounts {
    int64_t synced = 0;   // entries taken
    int64_t created = 0;  // entries that made a new patient
    int64_t merged = 0;   // entries matched to a patient by phone
};

struct SessionOwner {
    std::string email;
    std::string pharmacy_id;
};

class CloudStore {
  public:
    // Opens (creating when missing) the file; a new file gets the schema and, when seedJson
    // is not empty, the seed patients. ":memory:" gives a store that lives with the process.
    static Result<std::unique_ptr<CloudStore>> open(const std::string& path,
                                                    std::string_view seedJson);

    // Merges uploaded patients into a pharmacy in one transaction: a patient with a known
    // phone is updated, any other added (an empty phone never matches); medications match
    // on name and dosage, reminders on title, and matches are updated in place.
    Result<MergeCounts> mergePatients(const std::string& pharmacyId,
                                      const std::vector<CloudPatient>& patients,
                                      const std::string& now);

    // The pharmacy's patients as the sign-in answer lists them, ids as text.
    Result<Json> patientsOf(const std::string& pharmacyId);

    // A session lives until expiresEpoch (Unix seconds); adding one removes expired ones.
    Result<> addSession(const std::string& tokenHash, const std::string& email,
                        const std::string& pharmacyId, const std::string& now, int64_t nowEpoch,
                        int64_t expiresEpoch);
    // The owner of a session still alive at nowEpoch.
    Result<std::optional<SessionOwner>> findSession(const std::string& tokenHash, int64_t nowEpoch);

  private:
    explicit CloudStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}
    std::unique_ptr<Database> db_;
};

// Now as RFC 3339 UTC text to the second ("2026-03-01T14:05:09Z").
std::string utcNow();

// Today's local date, YYYY-MM-DD.
std::string localToday();

// Seed texts may name a day relative to the seeding day: "today", "today+N" or "today-N",
// optionally followed by a time ("today-3T09:15:00Z"). Such a text comes back with that
// day's date (YYYY-MM-DD) in place of the relative part; any other text comes back as it is.
std::string resolveSeedDate(std::string_view text, std::string_view today);

}  // namespace dosarin::cloud
