// Sign-in against the cloud service, the cached session (one row of auth_cache, its secrets
// sealed), the security-code check that guards phone numbers, the merge of the pharmacy's
// patients at sign-in, sign-out, which ends the session and keeps the pharmacy's records, and
// the removal of those records from this computer, its own act behind the security code.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cloud/cloud_api.h"
#include "cloud/local_records.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json_record.h"

namespace dosarin {

// The signed-in session with its secrets: the back-end's own, never written to the page.
struct AuthSession {
    std::string email;
    std::string security_code;
    std::string app_auth_code;
    std::string session_token;
    std::string pharmacy_id;
    std::string pharmacy_name;
    bool is_logged_in = false;
};

// What the page learns of the session: who is signed in to which pharmacy. The security
// code, the app code and the cloud token stay in the back-end (a page script holding them
// could reveal every phone number or upload as the pharmacy).
struct SessionView {
    std::string email;
    std::string pharmacy_id;
    std::string pharmacy_name;
    bool is_logged_in = false;

    static SessionView of(const AuthSession& session) {
        return {session.email, session.pharmacy_id, session.pharmacy_name, session.is_logged_in};
    }

    static constexpr auto jsonFields() {
        using S = SessionView;
        return std::tuple{field("email", &S::email), field("pharmacy_id", &S::pharmacy_id),
                          field("pharmacy_name", &S::pharmacy_name),
                          field("is_logged_in", &S::is_logged_in)};
    }
};

// Reads the sign-in answer of the given HTTP status: status 200 gives the session and the
// pharmacy's patients; any other status fails with the service's own error text, or
// "login failed (status N)" when it gave none.
Result<DesktopLoginResponse> readLoginAnswer(long status, std::string_view body);

// Holds no state: any part of the program may make one. The time limit, the clock (the
// import's time stamps) and the import's batch size are parameters so tests can fix them.
class AuthService {
  public:
    // Patients written per transaction by the sign-in import: large enough that commits are
    // a small share of it, small enough that the store is not held from other callers for
    // long (a fraction of a second).
    static constexpr size_t kImportBatch = 5000;

    explicit AuthService(std::chrono::milliseconds loginLimit = std::chrono::seconds(15),
                         Clock clock = systemClock(), size_t importBatch = kImportBatch)
        : loginLimit_(loginLimit), clock_(std::move(clock)), importBatch_(importBatch) {}

    // Signs in; on success the session is cached and the pharmacy's patients merged into the
    // records this computer keeps for it (caching and import failures are only logged).
    // Only status 200 succeeds. While the local records belong to another pharmacy the
    // sign-in is refused and nothing changes: they must be removed first
    // (RemoveLocalRecords). A sign-out while the import runs ends it at its next batch, and
    // the sign-in then fails; what the import has not brought in yet is brought in by the
    // next sign-in or FinishImport. The page gets the session's view only.
    Result<SessionView> Login(const std::string& email, const std::string& appAuthCode);
    // The cached session's view for the page, or the empty one; never an error.
    Result<SessionView> GetCachedAuth();
    // The cached session with its secrets, or the empty one; never an error. For the
    // back-end only (the code check, the upload).
    Result<AuthSession> cachedSession();
    // Ends the session: the token, the codes and the cached session go; the pharmacy's
    // records stay on this computer for its next sign-in, and no bound operation reaches
    // them meanwhile. Never refused.
    Result<> Logout();
    // Ends the session and deletes every local record, uploaded or not: those never uploaded
    // are lost for good. For callers that were told what will be lost; the page removes
    // records through RemoveLocalRecords.
    Result<> LogoutDiscardingUnsynced();
    // What the local store holds and for which pharmacy, what of it exists only on this
    // computer, and whether the last sign-in's import is unfinished. Also while signed out.
    Result<LocalRecords> GetLocalRecords();
    // Removes the store's pharmacy's records from this computer (and ends its session) when
    // code is that pharmacy's security code and the counts still are those shown (`shown`,
    // as GetLocalRecords gave them); otherwise nothing is removed. One transaction: a kill
    // leaves the store as before or as after. Returns what was removed.
    Result<LocalRecords> RemoveLocalRecords(const std::string& code, const LocalRecords& shown);
    // Brings in what the last sign-in's import did not, by signing in again with the cached
    // session's account; returns the store's records afterwards.
    Result<LocalRecords> FinishImport();
    // Whether a session is cached (no log line, nothing decrypted).
    bool IsSignedIn();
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
    // The import of one sign-in: each batch is written only while that sign-in's session
    // (its auth_cache row) is still cached, and the progress is kept in store_owner. Returns
    // false when the session ended before the last batch.
    Result<bool> importForSession(const std::vector<ApiPatient>& patients,
                                  const std::string& pharmacyId, int64_t sessionRow);

  private:
    std::chrono::milliseconds loginLimit_;
    Clock clock_;
    size_t importBatch_;
};

}  // namespace dosarin
