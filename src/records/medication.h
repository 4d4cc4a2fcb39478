// Medications recorded for patients, the count of active ones, and the built-in product
// catalogue that the forms complete a medication's name from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_record.h"

namespace dosarin {

struct Medication {
    int64_t id = 0;  // 0 or less: not stored yet
    int64_t patient_id = 0;
    std::string name;
    std::string dosage;
    std::string frequency;
    std::string start_date;
    std::string end_date;  // empty: open-ended
    std::string refill_date;
    std::string notes;
    std::string created_at;
    int64_t duration = 0;  // days of the course; 0 when not known
    bool is_refillable = false;
    std::string prescribed_by;

    static constexpr auto jsonFields() {
        using S = Medication;
        return std::tuple{field("id", &S::id),
                          field("patient_id", &S::patient_id),
                          field("name", &S::name),
                          field("dosage", &S::dosage),
                          field("frequency", &S::frequency),
                          field("start_date", &S::start_date),
                          field("end_date", &S::end_date),
                          field("refill_date", &S::refill_date),
                          field("notes", &S::notes),
                          field("created_at", &S::created_at),
                          field("duration", &S::duration, omitEmpty),
                          field("is_refillable", &S::is_refillable, omitEmpty),
                          field("prescribed_by", &S::prescribed_by, omitEmpty)};
    }
};

// The dates of a prescription item's automatic reminders, counted from its base date (the
// start date, or the day it was recorded): the follow-up a few days in, and for a course of
// known length the refill (refillable) or course-ending reminder near its end.
struct AutomaticReminders {
    std::string followUp;
    std::optional<std::string> courseEnd;
};
AutomaticReminders automaticReminderDates(const std::string& baseDate, int64_t duration,
                                          bool refillable);
inline constexpr std::string_view kFollowUpTitle = "Follow-up: ";
inline constexpr std::string_view kRefillTitle = "Refill needed: ";
inline constexpr std::string_view kCourseEndTitle = "Drug ending soon: ";

// Holds no data of its own; every operation goes through the shared database handle.
// Lists come newest first; an empty list is written to the page as null.
class MedicationService {
  public:
    explicit MedicationService(Clock clock = systemClock());

    // Inserts (id 0 or less) or updates; nothing is validated. An id that matches no row is
    // no error. Every write marks the row for the next upload.
    Result<Medication> SaveMedication(const Medication& medication);
    // Corrects a stored medication: name, dosage, frequency, start date (YYYY-MM-DD),
    // duration, refillable, prescriber and notes; the row goes with the next upload.
    // reminders is "move" or "keep". Moved, its automatic reminders (follow-up and course end,
    // known by their titles) move to the dates the new course gives, keeping their time of day,
    // named after the new name; one whose new date has passed is switched off, and a course-end
    // reminder comes or goes as the course gets or loses a length. Kept, every reminder stays as it
    // is.
    Result<Medication> UpdateMedication(const Medication& medication, const std::string& reminders);
    Result<std::vector<Medication>> GetMedicationsByPatient(int64_t patientId);
    Result<Medication> GetMedication(int64_t id);
    // Removes the medication with its reminders, in one transaction. Returns the token that
    // undoes it for a while (PatientService::UndoDelete), 0 when nothing was removed.
    Result<int64_t> DeleteMedication(int64_t id);
    Result<std::vector<Medication>> GetAllMedications();
    // Medications whose end date is empty or not before today's UTC date.
    Result<int64_t> GetActiveMedicationCount();
    // The product catalogue in stored order; read from the executable once and kept.
    Result<std::vector<std::string>> GetMedicationList();

  private:
    Clock clock_;
};

}  // namespace dosarin
