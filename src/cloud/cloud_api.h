// The records that travel to and from the cloud service: sign-in, the pharmacy's patients in
// the sign-in answer, and the upload and its answer. The update question is the update
// check's own (system/updater.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_record.h"

namespace dosarin {

// Carries two of the codes' worth of sign-in input, the email and the app code. The security code
// is not asked for here: it comes back in DesktopLoginResponse.
struct DesktopLoginRequest {
    std::string email;
    std::string app_auth_code;
    // Pairs each JSON key with a member pointer, so the list is fixed at compile time and needs no
    // object. Renaming a member leaves the key as it was, while changing the quoted text changes
    // what is exchanged with the service.
    static constexpr auto jsonFields() {
        return std::tuple{field("email", &DesktopLoginRequest::email),
                          field("app_auth_code", &DesktopLoginRequest::app_auth_code)};
    }
};

// Dates and times are plain strings here, so this type neither parses nor checks them. An empty
// string is also the starting value, so code reading a record cannot tell an empty value from one
// never filled in.
struct ApiMedication {
    std::string id, patient_id, name, dosage, frequency, start_date, end_date, refill_date, notes,
        created_at;
    static constexpr auto jsonFields() {
        using M = ApiMedication;
        return std::tuple{field("id", &M::id),
                          field("patient_id", &M::patient_id),
                          field("name", &M::name),
                          field("dosage", &M::dosage),
                          field("frequency", &M::frequency),
                          field("start_date", &M::start_date),
                          field("end_date", &M::end_date),
                          field("refill_date", &M::refill_date),
                          field("notes", &M::notes),
                          field("created_at", &M::created_at)};
    }
};

// Points to its medication and its patient by id, because reminders travel in a list of their own
// beside the medications.
struct ApiReminder {
    std::string id, medication_id, patient_id, title, reminder_time, repeat_pattern;
    // The initialiser matters: unlike the strings, a bool without one would hold an indeterminate
    // value when the record is left unfilled.
    bool is_active = false;
    std::string last_triggered, created_at;
    static constexpr auto jsonFields() {
        using R = ApiReminder;
        return std::tuple{field("id", &R::id),
                          field("medication_id", &R::medication_id),
                          field("patient_id", &R::patient_id),
                          field("title", &R::title),
                          field("reminder_time", &R::reminder_time),
                          field("repeat_pattern", &R::repeat_pattern),
                          field("is_active", &R::is_active),
                          field("last_triggered", &R::last_triggered),
                          field("created_at", &R::created_at)};
    }
};

// The two lists are siblings. A patient with 2 medications and 3 reminders carries lists of 2 and
// 3 entries, and medication_id in each reminder tells which medication it goes with.
struct ApiPatient {
    std::string id, pharmacy_id, first_name, last_name, phone, created_at;
    std::vector<ApiMedication> medications;
    std::vector<ApiReminder> reminders;
    static constexpr auto jsonFields() {
        using P = ApiPatient;
        return std::tuple{field("id", &P::id),
                          field("pharmacy_id", &P::pharmacy_id),
                          field("first_name", &P::first_name),
                          field("last_name", &P::last_name),
                          field("phone", &P::phone),
                          field("created_at", &P::created_at),
                          field("medications", &P::medications),
                          field("reminders", &P::reminders)};
    }
};

// One answer holds both the session's values and the patients to merge, so the whole patient list
// is in memory before an import starts.
struct DesktopLoginResponse {
    std::string token, pharmacy_id, pharmacy_name, app_auth_code, security_code;
    std::vector<ApiPatient> patients;
    static constexpr auto jsonFields() {
        using R = DesktopLoginResponse;
        return std::tuple{field("token", &R::token),
                          field("pharmacy_id", &R::pharmacy_id),
                          field("pharmacy_name", &R::pharmacy_name),
                          field("app_auth_code", &R::app_auth_code),
                          field("security_code", &R::security_code),
                          field("patients", &R::patients)};
    }
};

// An error left empty means that the service gave no text of its own.
struct ApiErrorResponse {
    std::string error;
    static constexpr auto jsonFields() {
        return std::tuple{field("error", &ApiErrorResponse::error)};
    }
};

// The counts start at 0, so an object that was never filled reads as nothing done.
struct SyncResponse {
    int64_t synced = 0, created = 0, merged = 0;
    static constexpr auto jsonFields() {
        return std::tuple{field("synced", &SyncResponse::synced),
                          field("created", &SyncResponse::created),
                          field("merged", &SyncResponse::merged)};
    }
};

}  // namespace dosarin
