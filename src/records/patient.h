// Patients: the local patient records as the page sees them, and the registration of a new
// patient with caregiver and prescription (registration.cpp). A patient's phone is held
// three ways: masked for display and search, sealed with the field key, and hashed for
// look-up. The full number leaves this service only through RevealPhone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/access.h"
#include "core/clock.h"
#include "core/database.h"
#include "core/error.h"
#include "core/json_record.h"
#include "records/dto.h"

namespace dosarin {

struct Patient {
    int64_t id = 0;  // 0 or less: not stored yet
    std::string first_name;
    std::string last_name;
    std::string phone;  // masked; on input to SavePatient the full number
    std::string address;
    std::string date_of_birth;
    std::string pharmacy_id;
    std::string created_at;
    std::string updated_at;

    static constexpr auto jsonFields() {
        using S = Patient;
        return std::tuple{field("id", &S::id),
                          field("first_name", &S::first_name),
                          field("last_name", &S::last_name),
                          field("phone", &S::phone),
                          field("address", &S::address),
                          field("date_of_birth", &S::date_of_birth),
                          field("pharmacy_id", &S::pharmacy_id),
                          field("created_at", &S::created_at),
                          field("updated_at", &S::updated_at)};
    }
};

// Holds no data of its own; every operation goes through the shared database handle.
// Lists come newest change first; an empty list is written to the page as null.
class PatientService {
  public:
    // checkCode answers RevealPhone's question about the security code; without one every
    // code is refused. accountEmail names the account in the reveal audit.
    explicit PatientService(Clock clock = systemClock(), SecurityCodeCheck checkCode = {},
                            AccountEmail accountEmail = {});

    // Inserts (id 0 or less) or updates a patient; the phone given is the full number, the
    // one returned is masked. Writes the phone's look-up hash too, so a registration or an
    // import right after finds the patient. An id that matches no row is no error.
    Result<Patient> SavePatient(const Patient& patient);
    Result<std::vector<Patient>> GetPatients();
    // Case-insensitive LIKE on first name, last name and masked phone; "%" and "_" in the
    // query act as pattern characters, and the empty query matches everyone.
    Result<std::vector<Patient>> SearchPatients(const std::string& query);
    Result<Patient> GetPatient(int64_t id);
    // The full phone number, only against the account's security code; nothing is read
    // before the code is checked. Every attempt, right or wrong, leaves a row in
    // phone_reveals with the screen it came from ("patient detail", "alarm panel"; stored as
    // given, empty when left out); a number whose row cannot be written is not shown.
    Result<std::string> RevealPhone(int64_t id, const std::string& securityCode,
                                    const std::optional<std::string>& screen = std::nullopt);
    // Removes the patient with every medication and reminder of theirs, and their call and
    // reveal logs and recalls, in one transaction.
    Result<> DeletePatient(int64_t id);
    Result<int64_t> GetPatientCount();

    // Registration (registration.cpp): the patient, the caregiver, and per prescribed item one
    // medication with its automatic reminders, all in one transaction.
    Result<dto::FullPatientResponse> CreateFullPatient(const dto::CreateFullPatientRequest& req);
    // Further prescription items for a patient (the id is not checked), by the same rules.
    Result<> AddMedications(int64_t patientId, const dto::MedicationInput& input);

  private:
    Result<std::string> revealPhone(int64_t id, const std::string& securityCode);
    // Writes one medication and its follow-up and course-end reminders per item, through tx
    // only; the caller commits or rolls back. createdAt stamps every row.
    Result<> insertMedicationsTx(Transaction& tx, int64_t patientId,
                                 const std::string& prescribedBy,
                                 const std::vector<dto::MedicationItemInput>& items,
                                 const std::string& createdAt);

    Clock clock_;
    SecurityCodeCheck checkCode_;
    AccountEmail accountEmail_;
};

// Splits a full name at runs of white space (Unicode): first word, then the rest joined by
// single blanks. With fewer than two words the name stays whole as the first name.
std::pair<std::string, std::string> splitFullName(const std::string& name);

// The dosage text of a prescription item: "20 Tablets", "100ml Syrup", or the dose as given.
std::string prescriptionDosage(const dto::MedicationItemInput& item);

}  // namespace dosarin
