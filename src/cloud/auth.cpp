#include "cloud/auth.h"

#include <string_view>

#include "cloud/local_records.h"
#include "core/code_lockout.h"
#include "core/config.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/http.h"
#include "core/log.h"
#include "core/secret.h"

namespace dosarin {
namespace {

// A failed sign-in logs the raw answer; a large error page must not flood the log.
constexpr size_t kLoggedBodyLimit = 512;

std::string_view cut(std::string_view text, size_t limit) {
    return text.size() > limit ? text.substr(0, limit) : text;
}

std::string ownerName(const StoreOwner& owner) {
    return owner.pharmacyName.empty() ? owner.pharmacyId : owner.pharmacyName;
}

// Makes the local store the signing-in pharmacy's before its session is cached: records of
// another pharmacy are cleared, unless some of them wait to be uploaded (then the sign-in
// is refused and nothing changes). A store that cannot be opened is left to the warnings of
// caching and import.
Result<> claimLocalStore(const StoreOwner& signingIn) {
    auto db = GetDB();
    if (!db) return {};
    // One write transaction: nothing can be written between the count and the clearing.
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("database error", tx.error());
    auto owner = readStoreOwner(*tx);
    if (owner && owner->pharmacyId != signingIn.pharmacyId) {
        PendingUploads pending = countPendingUploads(*tx);
        if (pending.total() > 0) {
            logf("[Auth.Login] refused: records of pharmacy {} wait to be uploaded ({})",
                 owner->pharmacyId, describePending(pending));
            return fail(fmt::format(
                "this computer holds records of {} that wait to be uploaded ({}): sign in to "
                "that pharmacy and synchronise, or sign out of it for good, before signing in "
                "to another pharmacy",
                ownerName(*owner), describePending(pending)));
        }
        logf("[Auth.Login] local records belong to pharmacy {}: clearing them for pharmacy {}",
             owner->pharmacyId, signingIn.pharmacyId);
        (void)clearLocalRecords(*tx, "Auth.Login");
    }
    if (auto written = writeStoreOwner(*tx, signingIn); !written)
        return failWrap("database error", written.error());
    if (auto done = tx->commit(); !done) return failWrap("database error", done.error());
    return {};
}

// Logout and LogoutDiscardingUnsynced: clears the local store inside one write transaction,
// so no record can be written between the count of waiting records and the deletions.
Result<> signOut(bool discardUnsynced) {
    std::string_view tag = discardUnsynced ? "Auth.LogoutDiscardingUnsynced" : "Auth.Logout";
    logf("[{}] starting logout — clearing all cached data", tag);
    auto db = GetDB();
    if (!db) return failWrap("database error", db.error());
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("database error", tx.error());
    PendingUploads pending = countPendingUploads(*tx);
    if (pending.total() > 0) {
        if (!discardUnsynced) {
            logf("[Auth.Logout] refused: records wait to be uploaded ({})",
                 describePending(pending));
            return fail(fmt::format(
                "cannot sign out while records wait to be uploaded ({}): synchronise first, or "
                "sign out discarding them",
                describePending(pending)));
        }
        logf("[{}] discarding records never uploaded ({})", tag, describePending(pending));
    }
    // Separate statements on purpose: one table that cannot be cleared does not keep the
    // others.
    (void)clearLocalRecords(*tx, tag);
    if (auto done = tx->commit(); !done) return failWrap("database error", done.error());
    logf("[{}] logout complete — all local data cleared", tag);
    return {};
}

}  // namespace

Result<DesktopLoginResponse> readLoginAnswer(long status, std::string_view body) {
    if (status != 200) {
        ApiErrorResponse apiError;
        auto parsed = parseJson(body);
        bool usable = parsed && fromJson(*parsed, apiError) && !apiError.error.empty();
        if (!usable) {
            logf("[Auth.Login] API error (status {}): {}", status, cut(body, kLoggedBodyLimit));
            return fail(fmt::format("login failed (status {})", status));
        }
        logf("[Auth.Login] API error (status {}): {}", status,
             cut(apiError.error, kLoggedBodyLimit));
        return fail(apiError.error);
    }
    DesktopLoginResponse answer;
    auto parsed = parseJson(body);
    Result<> decoded =
        parsed ? fromJson(*parsed, answer) : Result<>(std::unexpected(parsed.error()));
    if (!decoded) {
        logf("[Auth.Login] failed to parse response: {}", decoded.error().message);
        return failWrap("invalid server response", decoded.error());
    }
    return answer;
}

Result<AuthSession> AuthService::Login(const std::string& email, const std::string& appAuthCode) {
    logf("[Auth.Login] attempting login for email={}", email);
    const std::string apiUrl = GetConfig().APIURL;

    // Encoding a record of two texts cannot fail: invalid UTF-8 is replaced, not refused.
    const std::string body = dumpJson(toJson(DesktopLoginRequest{email, appAuthCode}));

    const std::string url = apiUrl + "/desktop/login";
    logf("[Auth.Login] calling {}", url);
    auto response = httpPost(url, body, {"Content-Type: application/json"},
                             HttpPostOptions{.limit = loginLimit_});
    if (!response) {
        logf("[Auth.Login] network error: {}", response.error().message);
        return fail("internet connection required for login");
    }
    // A body that could not be read to its end is used as far as it came.
    auto read = readLoginAnswer(response->status, response->body);
    if (!read) return std::unexpected(read.error());
    DesktopLoginResponse& answer = *read;
    logf("[Auth.Login] login successful, received {} patients", answer.patients.size());

    AuthSession session;
    session.email = email;
    session.security_code = answer.security_code;
    session.app_auth_code = answer.app_auth_code;
    session.session_token = answer.token;
    session.pharmacy_id = answer.pharmacy_id;
    session.pharmacy_name = answer.pharmacy_name;
    session.is_logged_in = true;

    if (auto claimed = claimLocalStore({answer.pharmacy_id, answer.pharmacy_name}); !claimed)
        return std::unexpected(claimed.error());
    if (auto cached = cacheSession(session); !cached)
        logf("[Auth.Login] warning: failed to cache session: {}", cached.error().message);
    if (auto imported = importPatientsFromAPI(answer.patients, answer.pharmacy_id); !imported)
        logf("[Auth.Login] warning: failed to import patients: {}", imported.error().message);
    return session;
}

Result<> AuthService::cacheSession(const AuthSession& session) {
    auto db = GetDB();
    if (!db) return std::unexpected(db.error());

    auto code = EncryptField(session.security_code);
    if (!code) return failWrap("failed to encrypt security code", code.error());
    auto token = EncryptField(session.session_token);
    if (!token) return failWrap("failed to encrypt security code", token.error());
    auto appCode = EncryptField(session.app_auth_code);
    if (!appCode) return failWrap("failed to encrypt security code", appCode.error());

    (void)(*db)->exec("DELETE FROM auth_cache");
    auto inserted = (*db)->exec(
        "INSERT INTO auth_cache (email, security_code_encrypted, session_token, pharmacy_id, "
        "pharmacy_name, app_auth_code) VALUES (?, ?, ?, ?, ?, ?)",
        session.email, *code, *token, session.pharmacy_id, session.pharmacy_name, *appCode);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
}

Result<AuthSession> AuthService::GetCachedAuth() {
    logLine("[Auth.GetCachedAuth] checking for cached session");
    auto db = GetDB();
    if (!db) {
        logf("[Auth.GetCachedAuth] database error: {}", db.error().message);
        return AuthSession{};
    }
    AuthSession session;
    std::string codeSealed, tokenSealed, appCodeSealed;
    auto found = (*db)->queryOne(
        "SELECT email, security_code_encrypted, session_token, pharmacy_id, pharmacy_name, "
        "app_auth_code FROM auth_cache ORDER BY cached_at DESC LIMIT 1",
        [&](const Row& row) {
            session.email = row.text(0);
            codeSealed = row.text(1);
            tokenSealed = row.text(2);
            session.pharmacy_id = row.text(3);
            session.pharmacy_name = row.text(4);
            appCodeSealed = row.text(5);
        });
    if (!found || !*found) {
        logLine("[Auth.GetCachedAuth] no cached session found");
        return AuthSession{};
    }
    // A security code that does not open is no code; the token and app code may predate
    // sealing and are then used as stored.
    auto code = DecryptField(codeSealed);
    session.security_code = code ? *code : std::string();
    auto token = DecryptField(tokenSealed);
    session.session_token = token ? *token : tokenSealed;
    auto appCode = DecryptField(appCodeSealed);
    session.app_auth_code = appCode ? *appCode : appCodeSealed;
    session.is_logged_in = true;
    logf("[Auth.GetCachedAuth] found cached session for {}", session.email);
    return session;
}

Result<bool> AuthService::ValidateSecurityCode(const std::string& code) {
    auto session = GetCachedAuth();
    if (!session || !session->is_logged_in) {
        logLine("[Auth.ValidateSecurityCode] no active session, validation failed");
        return false;
    }
    // Every path that checks the code (this operation, which the page may call, and the
    // phone reveal, which asks it) goes through the one lockout.
    return checkThroughLockout(clock_(), [&]() -> Result<bool> {
        bool match = !code.empty() && !session->security_code.empty() &&
                     equalConstantTime(code, session->security_code);
        logf("[Auth.ValidateSecurityCode] code match: {}", match);
        return match;
    });
}

Result<> AuthService::Logout() {
    return signOut(false);
}

Result<> AuthService::LogoutDiscardingUnsynced() {
    return signOut(true);
}

}  // namespace dosarin
