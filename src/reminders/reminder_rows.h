// The one reading of reminders shared by the list operations and the due selection: eleven
// columns with the patient's and medication's names joined in, followed by each caller's tail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/error.h"
#include "reminders/reminder.h"

namespace dosarin::reminder_rows {

inline constexpr std::string_view kSelect =
    "SELECT r.id, r.medication_id, r.patient_id, r.title, r.reminder_time, r.repeat_pattern, "
    "r.is_active, COALESCE(r.last_triggered, ''), r.created_at, "
    "COALESCE(p.first_name || ' ' || p.last_name, '') as patient_name, "
    "COALESCE(m.name, '') as medication_name FROM reminders r "
    "LEFT JOIN patients p ON r.patient_id = p.id LEFT JOIN medications m ON r.medication_id = m.id";

// The reading followed by one blank and the tail.
std::string withTail(std::string_view tail);
// The reading of the reminders whose ids are listed in its one parameter, a JSON array
// (idArray), in no particular order.
const std::string& byIds();
std::string idArray(std::span<const int64_t> ids);

// The error for a row that cannot be read into the record (a NULL where the record needs a
// value), naming the column; nullopt when the row is readable.
std::optional<Error> unreadable(const Row& row);
// Reads a row that unreadable() accepted.
Reminder read(const Row& row);

inline Result<Reminder> scan(const Row& row) {
    if (auto e = unreadable(row)) return std::unexpected(*e);
    return read(row);
}

// Collects the rows of a query; after the first row that cannot be read the rest are
// skipped and the error is kept.
struct Collector {
    std::vector<Reminder> rows;
    std::optional<Error> error;

    void operator()(const Row& row) {
        if (error) return;
        auto r = scan(row);
        if (r)
            rows.push_back(std::move(*r));
        else
            error = r.error();
    }
};

}  // namespace dosarin::reminder_rows
