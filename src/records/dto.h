// The registration request and response records: a new patient with caregiver and
// prescription in one call, and the answer the processing form shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_record.h"

namespace dosarin::dto {

// The strings in field() are the JSON keys and the pointers name the members they go with, so
// renaming a member leaves the JSON unchanged while editing a string changes the interface. A
// member missing from jsonFields has no key. The other records here follow the same pattern.
struct CaregiverInput {
    std::string name;
    std::string phone_number;
    std::string gender;
    std::string relationship;

    static constexpr auto jsonFields() {
        using S = CaregiverInput;
        return std::tuple{field("name", &S::name), field("phone_number", &S::phone_number),
                          field("gender", &S::gender), field("relationship", &S::relationship)};
    }
};

// The numbers start at 0 and the flag at false, so a record built without them holds defined
// values. Nothing here ties quantity to cards and items_per_card: 2 cards of 10 do not set
// quantity to 20.
struct MedicationItemInput {
    std::string medication_name;
    std::string dose;
    std::string frequency;
    int64_t duration = 0;
    bool is_refillable = false;
    int64_t quantity = 0;
    std::string form_type;
    // Plain text at this point: the record itself does not check that it is a date.
    std::string start_date;
    int64_t cards = 0;
    int64_t items_per_card = 0;

    static constexpr auto jsonFields() {
        using S = MedicationItemInput;
        return std::tuple{field("medication_name", &S::medication_name),
                          field("dose", &S::dose),
                          field("frequency", &S::frequency),
                          field("duration", &S::duration),
                          field("is_refillable", &S::is_refillable),
                          field("quantity", &S::quantity),
                          field("form_type", &S::form_type),
                          field("start_date", &S::start_date),
                          field("cards", &S::cards),
                          field("items_per_card", &S::items_per_card)};
    }
};

// Accepted with a prescription and not stored.
struct InteractionInput {
    std::string interaction_ref_id;
    std::string subject_drug;
    std::string object_drug;
    std::string description;
    // The severity is carried twice, as a number and as text, with no link between the two here.
    int64_t severity_id = 0;
    std::string severity;

    static constexpr auto jsonFields() {
        using S = InteractionInput;
        return std::tuple{field("interaction_ref_id", &S::interaction_ref_id),
                          field("subject_drug", &S::subject_drug),
                          field("object_drug", &S::object_drug),
                          field("description", &S::description),
                          field("severity_id", &S::severity_id),
                          field("severity", &S::severity)};
    }
};

struct MedicationInput {
    std::string prescribed_by;
    // An empty list is a possible value of this type, so a rule that a prescription needs items
    // has to be checked by whoever uses the record.
    std::vector<MedicationItemInput> items;
    std::vector<InteractionInput> interactions;

    static constexpr auto jsonFields() {
        using S = MedicationInput;
        return std::tuple{field("prescribed_by", &S::prescribed_by), field("items", &S::items),
                          field("interactions", &S::interactions)};
    }
};

// CaregiverInput and MedicationInput must be defined above this record, because std::optional
// needs the complete type. An empty optional differs from a present record with empty strings, so
// test the optional before reading it.
struct CreateFullPatientRequest {
    std::string name;
    std::string phone_number;
    std::string gender;
    std::optional<CaregiverInput> caregiver;
    std::optional<MedicationInput> medication;

    static constexpr auto jsonFields() {
        using S = CreateFullPatientRequest;
        return std::tuple{field("name", &S::name), field("phone_number", &S::phone_number),
                          field("gender", &S::gender), field("caregiver", &S::caregiver),
                          field("medication", &S::medication)};
    }
};

// Unlike CaregiverInput this carries an id and leaves out gender, so a gender given for the
// caregiver does not come back through it.
struct CaregiverInfo {
    std::string id;
    std::string name;
    std::string phone_number;
    std::string relationship;

    static constexpr auto jsonFields() {
        using S = CaregiverInfo;
        return std::tuple{field("id", &S::id), field("name", &S::name),
                          field("phone_number", &S::phone_number),
                          field("relationship", &S::relationship)};
    }
};

struct PatientResponse {
    std::string id;
    std::string name;
    std::string phone_number;
    std::string gender;
    std::string pharmacy_id;
    std::optional<CaregiverInfo> caregiver;  // left out of the JSON when absent

    static constexpr auto jsonFields() {
        using S = PatientResponse;
        // Only caregiver is marked omitEmpty; the text fields carry no such mark, even when they
        // are empty.
        return std::tuple{field("id", &S::id),
                          field("name", &S::name),
                          field("phone_number", &S::phone_number),
                          field("gender", &S::gender),
                          field("pharmacy_id", &S::pharmacy_id),
                          field("caregiver", &S::caregiver, omitEmpty)};
    }
};

// A short receipt for the prescription: its items and prescriber are not repeated.
struct MedicationResponse {
    std::string id;
    std::string created_at;
    std::string status;

    static constexpr auto jsonFields() {
        using S = MedicationResponse;
        return std::tuple{field("id", &S::id), field("created_at", &S::created_at),
                          field("status", &S::status)};
    }
};

// patient is a plain member and so is always present, while medication can be absent.
// PatientResponse and MedicationResponse must be defined first, as both are held by value.
struct FullPatientResponse {
    PatientResponse patient;
    std::optional<MedicationResponse> medication;  // left out of the JSON when absent

    static constexpr auto jsonFields() {
        using S = FullPatientResponse;
        return std::tuple{field("patient", &S::patient),
                          field("medication", &S::medication, omitEmpty)};
    }
};

}  // namespace dosarin::dto
