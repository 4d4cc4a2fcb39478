// Errors as the product words them: a text shown to the user as it comes, and a kind that
// code tells errors apart by (never by their text). An error that wraps a cause reads
// "context: cause" and keeps the cause's kind.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace dosarin {

enum class ErrorKind {
    Other,                  // everything not named below
    NotFound,               // the record asked for does not exist
    InvalidArgument,        // input refused as malformed or out of range
    InvalidPhone,           // the patient's phone number cannot be read as a number
    InvalidCaregiverPhone,  // the caregiver's phone number cannot be read as a number
    AlreadyExists,          // another record holds what must be unique (a phone number)
    NotSignedIn,            // the operation needs a signed-in pharmacy
    WrongCode,              // the security code given is not the pharmacy's
    Refused,                // a wrong security code's warning of the wait to come
    LockedOut,              // the wait after too many wrong security codes is running
    Stale,                  // what the caller was shown has changed since: read it again first
    OtherPharmacy,          // this computer holds another pharmacy's records
    Busy,                   // another process held the store's lock past the busy time-out
    Storage,                // the store could not be opened, read or written
};

// The kind's name in the bridge's answers ("not_found", "locked_out"); empty for Other.
constexpr std::string_view errorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Other:
            return "";
        case ErrorKind::NotFound:
            return "not_found";
        case ErrorKind::InvalidArgument:
            return "invalid_argument";
        case ErrorKind::InvalidPhone:
            return "invalid_phone";
        case ErrorKind::InvalidCaregiverPhone:
            return "invalid_caregiver_phone";
        case ErrorKind::AlreadyExists:
            return "already_exists";
        case ErrorKind::NotSignedIn:
            return "not_signed_in";
        case ErrorKind::WrongCode:
            return "wrong_code";
        case ErrorKind::Refused:
            return "refused";
        case ErrorKind::LockedOut:
            return "locked_out";
        case ErrorKind::Stale:
            return "stale";
        case ErrorKind::OtherPharmacy:
            return "other_pharmacy";
        case ErrorKind::Busy:
            return "busy";
        case ErrorKind::Storage:
            return "storage";
    }
    return "";
}

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;

    Error() = default;
    explicit Error(std::string text, ErrorKind k = ErrorKind::Other)
        : message(std::move(text)), kind(k) {}
    const std::string& what() const { return message; }
    bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
    return std::unexpected(Error(std::move(text), kind));
}

// wrap("failed to create patient", e) -> "failed to create patient: <e>"
inline Error wrap(std::string_view context, const Error& cause) {
    std::string text(context);
    text += ": ";
    text += cause.message;
    return Error(std::move(text), cause.kind);
}

inline std::unexpected<Error> failWrap(std::string_view context, const Error& cause) {
    return std::unexpected(wrap(context, cause));
}

// The cause a service reports when a single-row look-up finds nothing.
inline constexpr std::string_view kNoRows = "sql: no rows in result set";
inline Error noRowsError() {
    return Error(std::string(kNoRows), ErrorKind::NotFound);
}

}  // namespace dosarin
