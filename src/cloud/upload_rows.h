// What an upload sends and what it marks afterwards: the request body written straight from
// the store's unsynchronised rows, and the marking of exactly the rows that were sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/error.h"
#include "core/http.h"

namespace dosarin::upload {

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

// Reads everything to upload in one read transaction, so the rows and their fingerprints are
// one consistent picture, and writes the request body as it goes.
Result<Collected> collectUnsyncedPatients(Database& db, const std::string& pharmacyId);

// Marks a row only if it still reads exactly as it was sent.
void markSynced(Database& db, const Collected& c, const std::string& stamp);

}  // namespace dosarin::upload
