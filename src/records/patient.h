// Patients: the local patient records as the page sees them, and the registration of a new
// patient with caregiver and prescription (registration.cpp). A patient's phone is held
// three ways: masked for display and search, sealed with the field key, and hashed for
// look-up. The full number leaves this service only through RevealPhone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/access.h"
#include "core/clock.h"
#include "core/database.h"
#include "core/error.h"
#include "core/field_protection.h"
#include "core/json_record.h"
#include "records/dto.h"

namespace dosarin {

// The fields of a patient as the page sees them, shared by the record and the list's view.
template <class S>
constexpr auto patientJsonFields() {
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

struct Patient {
    int64_t id = 0;  // 0 or less: not stored yet
    std::string first_name;
    std::string last_name;
    // Masked; on input to SavePatient the full number, to UpdatePatient the full number or
    // empty to keep the stored one.
    std::string phone;
    std::string address;
    std::string date_of_birth;
    std::string pharmacy_id;
    std::string created_at;
    std::string updated_at;
    // The one patient's own read (GetPatient) and UpdatePatient carry these too, each left
    // out of the JSON when empty; the lists leave them out.
    std::string gender;
    std::string caregiver_name;
    std::string caregiver_phone;  // masked, like phone; on input to UpdatePatient as phone
    std::string caregiver_relationship;
    std::string caregiver_gender;

    static constexpr auto jsonFields() {
        using S = Patient;
        return std::tuple_cat(
            patientJsonFields<S>(),
            std::tuple{field("gender", &S::gender, omitEmpty),
                       field("caregiver_name", &S::caregiver_name, omitEmpty),
                       field("caregiver_phone", &S::caregiver_phone, omitEmpty),
                       field("caregiver_relationship", &S::caregiver_relationship, omitEmpty),
                       field("caregiver_gender", &S::caregiver_gender, omitEmpty)});
    }
};

// One patient of a PatientList: views of the list's text, valid while the list lives.
struct PatientView {
    int64_t id = 0;
    std::string_view first_name;
    std::string_view last_name;
    std::string_view phone;
    std::string_view address;
    std::string_view date_of_birth;
    std::string_view pharmacy_id;
    std::string_view created_at;
    std::string_view updated_at;

    static constexpr auto jsonFields() { return patientJsonFields<PatientView>(); }
};

// A list of patients as the page gets it, kept compact for tens of thousands of rows: every
// row's texts back to back in one buffer and a small table of where each ends, in place of a
// record with eight strings (two of them on the heap) per patient. Written to the page
// exactly as a list of Patient records would be, an empty list as null.
class PatientList {
  public:
    static constexpr bool kJsonList = true;

    class Iterator {
      public:
        using value_type = PatientView;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const PatientList* list, size_t index) : list_(list), index_(index) {}
        PatientView operator*() const { return (*list_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator&) const = default;

      private:
        const PatientList* list_ = nullptr;
        size_t index_ = 0;
    };

    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    PatientView operator[](size_t index) const;
    PatientView front() const { return (*this)[0]; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, rows_.size()}; }

    // Room for this many rows; the text's room is judged from the first row added.
    void reserve(size_t rows) { rows_.reserve(rows); }
    // Adds a row of the patient columns: the id, then the eight texts in field order. False,
    // with nothing added, when the list's text would pass 4 GiB.
    bool append(const Row& row);

  private:
    static constexpr int kTexts = 8;
    struct Entry {
        int64_t id;
        uint32_t ends[kTexts];  // where each text ends in text_; each starts where the last ended
    };
    std::string text_;
    std::vector<Entry> rows_;
};

// What the patient list asks for: a search text, a sort ("name": last name then first name,
// accented letters beside their base letter; "updated": latest change first; empty: "name"),
// a page size (10, 25 or 50) and a page counted from 1.
struct PatientQuery {
    std::string text;
    std::string sort;
    int64_t page_size = 0;
    int64_t page = 0;

    static constexpr auto jsonFields() {
        using S = PatientQuery;
        return std::tuple{field("text", &S::text), field("sort", &S::sort),
                          field("page_size", &S::page_size), field("page", &S::page)};
    }
};

// One page of the patients a query finds, with how many it finds in all. `page` is the page
// served: a page past the last one serves the last one.
struct PatientPage {
    int64_t total = 0;
    int64_t page = 1;
    int64_t page_size = 0;
    PatientList rows;

    static constexpr auto jsonFields() {
        using S = PatientPage;
        return std::tuple{field("total", &S::total), field("page", &S::page),
                          field("page_size", &S::page_size), field("rows", &S::rows)};
    }
};

inline constexpr int64_t kPatientPageSizes[] = {10, 25, 50};

// The screens a phone reveal may come from, as the page names them.
inline constexpr std::string_view kRevealScreens[] = {"patient detail", "alarm panel"};
// Whose number a reveal shows: the patient's own or their caregiver's.
inline constexpr std::string_view kRevealWhose[] = {"patient", "caregiver"};

// A caregiver's number as it is stored: E.164, or refused naming the field ("invalid
// caregiver phone number: too few digits"); empty stays empty. A patient's own number goes
// through acceptPatientPhone.
Result<std::string> caregiverNumber(std::string_view typed);
// Whether another patient than exceptId (0: anyone) already has this phone hash; an empty
// hash (no phone) matches no one, and a count that cannot be read counts as none.
bool phoneTaken(Executor& ex, const std::string& hash, int64_t exceptId = 0);
inline constexpr std::string_view kPhoneTaken = "a patient with this phone number already exists";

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
    Result<PatientList> GetPatients();
    // Case-insensitive LIKE on first name, last name and masked phone; "%" and "_" in the
    // query act as pattern characters, and the empty query matches everyone.
    Result<PatientList> SearchPatients(const std::string& query);
    // The patient list's finder: one page of the patients the text finds, in the order asked,
    // and their number. The text finds a patient by their full name in either order or any
    // part of either name, or by their caregiver's name (every word must match; letter case,
    // accents and extra blanks do not count; "%" and "_" are plain characters), by the masked
    // phone as SearchPatients does (the last four digits), and, when it reads as a whole phone
    // number, by that number's look-up hash in any form it may have been stored in.
    Result<PatientPage> FindPatients(const PatientQuery& query);
    Result<Patient> GetPatient(int64_t id);
    // The full phone number, only against the account's security code; nothing is read
    // before the code is checked. Every attempt with a signed-in account, right or wrong,
    // leaves a row in phone_reveals with the screen it came from (one of kRevealScreens,
    // empty when left out; any other screen is refused before anything else), except that
    // the attempts one lock-out refuses share one row with their count. A number whose row
    // cannot be written is not shown.
    // whose ("patient" when left out, or "caregiver") picks the number; the caregiver's goes
    // through the same code, lock-out and log, and its row says whose it was.
    Result<std::string> RevealPhone(int64_t id, const std::string& securityCode,
                                    const std::optional<std::string>& screen = std::nullopt,
                                    const std::optional<std::string>& whose = std::nullopt);
    // Corrects a stored patient: names, gender, address, date of birth and the caregiver. A
    // phone (the patient's or the caregiver's) left empty keeps the stored one; a new one is
    // read as a registration reads it and refused when another patient has it. An empty
    // caregiver name removes the caregiver, phone included. The row goes with the next
    // upload. Returns the patient as GetPatient reads it.
    Result<Patient> UpdatePatient(const Patient& patient);
    // Removes the patient with every medication and reminder of theirs, and their call and
    // reveal logs and recalls, in one transaction. Returns the token that undoes it for a
    // while (core/undo_store.h), or 0 when there was no such patient.
    Result<int64_t> DeletePatient(int64_t id);
    // Puts back what a delete of a patient, a medication or a reminder took out, as it was;
    // refused while another patient has a restored patient's phone.
    Result<> UndoDelete(int64_t token);
    Result<int64_t> GetPatientCount();

    // Registration (registration.cpp): the patient, the caregiver, and per prescribed item one
    // medication with its automatic reminders, all in one transaction.
    Result<dto::FullPatientResponse> CreateFullPatient(const dto::CreateFullPatientRequest& req);
    // Further prescription items for a patient (the id is not checked), by the same rules.
    Result<> AddMedications(int64_t patientId, const dto::MedicationInput& input);

  private:
    Result<std::string> revealPhone(int64_t id, const std::string& securityCode, bool caregiver);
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

// The phone of a patient about to be written through db: the number in E.164 form, masked,
// sealed and hashed, once no other patient than exceptId holds it in any form it may have
// been stored in. An invalid number is refused naming the field ("invalid phone number:
// too few digits"), a number held by another patient naming them ("this phone number is
// already registered to Babatunde Okoro"). An empty phone passes, with no hash. Registration,
// SavePatient and any other writer of a patient's own phone go through here.
struct AcceptedPhone : ProtectedPhone {
    std::string number;  // E.164, or empty
};
Result<AcceptedPhone> acceptPatientPhone(Executor& db, std::string_view typed, int64_t exceptId);

// Splits a full name at runs of white space (Unicode): first word, then the rest joined by
// single blanks. With fewer than two words the name stays whole as the first name.
std::pair<std::string, std::string> splitFullName(const std::string& name);

// The dosage text of a prescription item: "20 Tablets", "100ml Syrup", or the dose as given.
std::string prescriptionDosage(const dto::MedicationItemInput& item);

}  // namespace dosarin
