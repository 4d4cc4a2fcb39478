// What a lower area may ask of the signed-in account without depending on the sign-in
// service: the composition root (App) hands the answer in as a function.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace dosarin {

// Whether code matches the signed-in account's security code; false without a session.
using SecurityCodeCheck = std::function<Result<bool>(const std::string& code)>;

// The signed-in account's e-mail; empty without a session.
using AccountEmail = std::function<std::string()>;

// Whether a session is cached: while signed out the pharmacy's records stay in the store but
// nothing shows them (no alarm rings for them).
using SessionCheck = std::function<bool()>;

}  // namespace dosarin
