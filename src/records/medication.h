// Medications recorded for patients, the count of active ones, and the built-in product
// catalogue that the forms complete a medication's name from.
#pragma once

#include <cstdint>
#include <string>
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
                          field("created_at", &S::created_at)};
    }
};

// Holds no data of its own; every operation goes through the shared database handle.
// Lists come newest first; an empty list is written to the page as null.
class MedicationService {
  public:
    explicit MedicationService(Clock clock = systemClock());

    // Inserts (id 0 or less) or updates; nothing is validated. An id that matches no row is
    // no error. Every write marks the row for the next upload.
    Result<Medication> SaveMedication(const Medication& medication);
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
