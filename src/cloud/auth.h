// Sign-in against the cloud service, the cached session (one row of auth_cache, its secrets
// sealed), the security-code check that guards phone numbers, the merge of the pharmacy's
// patients at sign-in, and sign-out, which empties the local store.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cloud/cloud_api.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json_record.h"

namespace dosarin {

struct AuthSession {
    std::string email;
    std::string security_code;
    std::string app_auth_code;
    std::string session_token;
    std::string pharmacy_id;
    std::string pharmacy_name;
    bool is_logged_in = false;

    static constexpr auto jsonFields() {
        using S = AuthSession;
        return std::tuple{field("email", &S::email),
                          field("security_code", &S::security_code),
                          field("app_auth_code", &S::app_auth_code),
                          field("session_token", &S::session_token),
                          field("pharmacy_id", &S::pharmacy_id),
                          field("pharmacy_name", &S::pharmacy_name),
                          field("is_logged_in", &S::is_logged_in)};
    }
};

// Reads the sign-in answer of the given HTTP status: status 200 gives the session and the
// pharmacy's patients; any other status fails with the service's own error text, or
// "login failed (status N)" when it gave none.
Result<DesktopLoginResponse> readLoginAnswer(long status, std::string_view body);

// Holds no state: any part of the program may make one. The time limit and the clock (the
// import's time stamps) are parameters so tests can fix them.
class AuthService {
  public:
    explicit AuthService(std::chrono::milliseconds loginLimit = std::chrono::seconds(15),
                         Clock clock = systemClock())
        : loginLimit_(loginLimit), clock_(std::move(clock)) {}

    // Signs in; on success the session is cached and the pharmacy's patients merged in (both
    // only logged when they fail). Only status 200 succeeds. When the local records belong to
    // another pharmacy they are cleared first, or, while some of them wait to be uploaded,
    // the sign-in is refused and nothing changes.
    Result<AuthSession> Login(const std::string& email, const std::string& appAuthCode);
    // The cached session, or the empty one; never an error.
    Result<AuthSession> GetCachedAuth();
    // Empties auth_cache, the call and reveal logs, reminders, medications, patients and
    // sync_log, one by one (see clearLocalRecords); a table that cannot be cleared is logged
    // and the others still are. Refuses, clearing nothing, while any patient, medication or
    // reminder waits to be uploaded.
    Result<> Logout();
    // Logout that also deletes the records not yet uploaded: they are lost for good. Only for
    // a user who was told how many and chose to lose them.
    Result<> LogoutDiscardingUnsynced();
    // True when code is not empty and equals the cached security code exactly (compared in
    // constant time); false without a session. With a session the check goes through the
    // security-code lockout (core/code_lockout.h), which may refuse it with its error.
    Result<bool> ValidateSecurityCode(const std::string& code);

    // Replaces the cached row with this session.
    Result<> cacheSession(const AuthSession& session);
    // Merges the cloud's patients into the local store (see patient_import.cpp); only a
    // missing database handle is an error.
    Result<> importPatientsFromAPI(const std::vector<ApiPatient>& patients,
                                   const std::string& pharmacyId);

  private:
    std::chrono::milliseconds loginLimit_;
    Clock clock_;
};

}  // namespace dosarin
