// Errors as the product words them: a text shown to the user as it comes. An error that
// wraps a cause reads "context: cause".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace dosarin {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    const std::string& what() const { return message; }
    bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}

// wrap("failed to create patient", e) -> "failed to create patient: <e>"
inline Error wrap(std::string_view context, const Error& cause) {
    std::string text(context);
    text += ": ";
    text += cause.message;
    return Error(std::move(text));
}

inline std::unexpected<Error> failWrap(std::string_view context, const Error& cause) {
    return std::unexpected(wrap(context, cause));
}

// The cause a service reports when a single-row look-up finds nothing.
inline constexpr std::string_view kNoRows = "sql: no rows in result set";

}  // namespace dosarin
