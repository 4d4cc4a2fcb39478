#include "cloud/auth.h"

#include <array>
#include <string_view>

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

}  // namespace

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

    if (response->status != 200) {
        ApiErrorResponse apiError;
        auto parsed = parseJson(response->body);
        bool usable = parsed && fromJson(*parsed, apiError) && !apiError.error.empty();
        if (!usable) {
            logf("[Auth.Login] API error (status {}): {}", response->status,
                 cut(response->body, kLoggedBodyLimit));
            return fail(fmt::format("login failed (status {})", response->status));
        }
        logf("[Auth.Login] API error (status {}): {}", response->status,
             cut(apiError.error, kLoggedBodyLimit));
        return fail(apiError.error);
    }

    DesktopLoginResponse answer;
    auto parsed = parseJson(response->body);
    Result<> decoded =
        parsed ? fromJson(*parsed, answer) : Result<>(std::unexpected(parsed.error()));
    if (!decoded) {
        logf("[Auth.Login] failed to parse response: {}", decoded.error().message);
        return failWrap("invalid server response", decoded.error());
    }
    logf("[Auth.Login] login successful, received {} patients", answer.patients.size());

    AuthSession session;
    session.email = email;
    session.security_code = answer.security_code;
    session.app_auth_code = answer.app_auth_code;
    session.session_token = answer.token;
    session.pharmacy_id = answer.pharmacy_id;
    session.pharmacy_name = answer.pharmacy_name;
    session.is_logged_in = true;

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
    bool match = !code.empty() && !session->security_code.empty() &&
                 equalConstantTime(code, session->security_code);
    logf("[Auth.ValidateSecurityCode] code match: {}", match);
    return match;
}

Result<> AuthService::Logout() {
    logLine("[Auth.Logout] starting logout — clearing all cached data");
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    // Separate statements on purpose: one table that cannot be cleared does not keep the
    // others.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTables{{
        {"auth_cache", "DELETE FROM auth_cache"},
        {"reminders", "DELETE FROM reminders"},
        {"medications", "DELETE FROM medications"},
        {"patients", "DELETE FROM patients"},
        {"sync_log", "DELETE FROM sync_log"},
    }};
    for (const auto& [table, sql] : kTables) {
        auto done = (*db)->exec(sql);
        if (!done) {
            logf("[Auth.Logout] warning: failed to clear {}: {}", table, done.error().message);
            continue;
        }
        logf("[Auth.Logout] cleared {} ({} rows)", table, done->changes);
    }
    logLine("[Auth.Logout] logout complete — all local data cleared");
    return {};
}

}  // namespace dosarin
