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

// The secrets of a session as auth_cache keeps them.
struct SealedSession {
    std::string code, token, appCode;
};

Result<SealedSession> sealSession(const AuthSession& session) {
    SealedSession sealed;
    auto code = EncryptField(session.security_code);
    if (!code) return failWrap("failed to encrypt security code", code.error());
    auto token = EncryptField(session.session_token);
    if (!token) return failWrap("failed to encrypt security code", token.error());
    auto appCode = EncryptField(session.app_auth_code);
    if (!appCode) return failWrap("failed to encrypt security code", appCode.error());
    return SealedSession{std::move(*code), std::move(*token), std::move(*appCode)};
}

// Replaces the cached row; returns the new row's id, which no later session reuses.
Result<int64_t> writeSession(Executor& db, const AuthSession& session,
                             const SealedSession& sealed) {
    (void)db.exec("DELETE FROM auth_cache");
    auto inserted = db.exec(
        "INSERT INTO auth_cache (email, security_code_encrypted, session_token, pharmacy_id, "
        "pharmacy_name, app_auth_code) VALUES (?, ?, ?, ?, ?, ?)",
        session.email, sealed.code, sealed.token, session.pharmacy_id, session.pharmacy_name,
        sealed.appCode);
    if (!inserted) return std::unexpected(inserted.error());
    return inserted->lastInsertId;
}

// What a successful claim hands the import: the session's row (0 when it could not be
// cached, and then the import checks none).
struct Claim {
    int64_t sessionRow = 0;
};

// Makes the local store the signing-in pharmacy's and caches its session, in one write
// transaction, so that no sign-out or other sign-in can come between. While the records
// belong to another pharmacy nothing changes and the sign-in is refused: they are removed
// only on purpose (RemoveLocalRecords). A store that cannot be opened is left to the
// warnings of caching and import.
Result<Claim> claimLocalStore(const AuthSession& session, size_t patientsToImport) {
    auto db = GetDB();
    if (!db) {
        logf("[Auth.Login] warning: failed to cache session: {}", db.error().message);
        return Claim{};
    }
    auto sealed = sealSession(session);
    auto verifier = makeCodeVerifier(session.security_code);
    // One write transaction: nothing can be written between the count and the claim.
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("database error", tx.error());
    auto owner = readStoreOwner(*tx);
    if (owner && owner->pharmacyId != session.pharmacy_id) {
        LocalRecords held = countLocalRecords(*tx);
        PendingUploads pending = countPendingUploads(*tx);
        if (pending.total() > 0) {
            logf("[Auth.Login] refused: records of pharmacy {} wait to be uploaded ({})",
                 owner->pharmacyId, describePending(pending));
            return fail(
                fmt::format(
                    "this computer holds records of {} that wait to be uploaded ({}): sign in to "
                    "that pharmacy and synchronise, or remove its records from this computer, "
                    "before signing in to another pharmacy",
                    ownerName(*owner), describePending(pending)),
                ErrorKind::OtherPharmacy);
        }
        if (held.any()) {
            logf("[Auth.Login] refused: this computer holds the records of pharmacy {} ({})",
                 owner->pharmacyId, held.only_here);
            return fail(
                fmt::format(
                    "this computer holds the records of {} ({} {}, with {} that {} only on this "
                    "computer): remove them from this computer before signing in to another "
                    "pharmacy",
                    ownerName(*owner), held.patients, held.patients == 1 ? "patient" : "patients",
                    held.only_here, held.only_here == "nothing" ? "exists" : "exist"),
                ErrorKind::OtherPharmacy);
        }
        logf("[Auth.Login] the store of pharmacy {} holds no records: it becomes pharmacy {}'s",
             owner->pharmacyId, session.pharmacy_id);
        (void)clearLocalRecords(*tx, "Auth.Login");
    }
    if (auto written = writeStoreOwner(*tx, {session.pharmacy_id, session.pharmacy_name}); !written)
        return failWrap("database error", written.error());
    // Without a verifier the removal falls back on the cached session's code.
    if (verifier) (void)writeCodeVerifier(*tx, *verifier);
    Claim claim;
    if (!sealed) {
        logf("[Auth.Login] warning: failed to cache session: {}", sealed.error().message);
    } else if (auto row = writeSession(*tx, session, *sealed); !row) {
        logf("[Auth.Login] warning: failed to cache session: {}", row.error().message);
    } else {
        claim.sessionRow = *row;
    }
    // Unfinished until the import's last batch says otherwise; a kill meanwhile leaves it so.
    (void)writeImportProgress(*tx, static_cast<int64_t>(patientsToImport), 0);
    if (auto done = tx->commit(); !done) return failWrap("database error", done.error());
    return claim;
}

// The discarding sign-out: the session and every local record, inside one write
// transaction, so no record can be written between the count and the deletions.
Result<> discardAll() {
    constexpr std::string_view tag = "Auth.LogoutDiscardingUnsynced";
    logf("[{}] starting logout — clearing all cached data", tag);
    auto db = GetDB();
    if (!db) return failWrap("database error", db.error());
    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("database error", tx.error());
    PendingUploads pending = countPendingUploads(*tx);
    if (pending.total() > 0)
        logf("[{}] discarding records never uploaded ({})", tag, describePending(pending));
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
        // Shown to the user as it comes, but cut as the log cuts values.
        return fail(cutForLog(apiError.error));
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

Result<SessionView> AuthService::Login(const std::string& email, const std::string& appAuthCode) {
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

    auto claimed = claimLocalStore(session, answer.patients.size());
    if (!claimed) return std::unexpected(claimed.error());
    auto imported = importForSession(answer.patients, answer.pharmacy_id, claimed->sessionRow);
    if (!imported) {
        logf("[Auth.Login] warning: failed to import patients: {}", imported.error().message);
    } else if (!*imported) {
        return fail(
            "signed out before the pharmacy's patients were all brought in: sign in again to "
            "bring in the rest");
    }
    return SessionView::of(session);
}

Result<> AuthService::cacheSession(const AuthSession& session) {
    auto db = GetDB();
    if (!db) return std::unexpected(db.error());

    auto sealed = sealSession(session);
    if (!sealed) return std::unexpected(sealed.error());
    auto row = writeSession(**db, session, *sealed);
    if (!row) return std::unexpected(row.error());
    return {};
}

Result<SessionView> AuthService::GetCachedAuth() {
    auto session = cachedSession();
    if (!session) return std::unexpected(session.error());
    return SessionView::of(*session);
}

Result<AuthSession> AuthService::cachedSession() {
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
    auto session = cachedSession();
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
    logLine("[Auth.Logout] signing out — the pharmacy's records stay on this computer");
    auto db = GetDB();
    if (!db) return failWrap("database error", db.error());
    auto ended = endSession(**db);
    if (!ended) return failWrap("database error", ended.error());
    logf("[Auth.Logout] cleared auth_cache ({} rows)", *ended);
    logLine("[Auth.Logout] logout complete");
    return {};
}

Result<> AuthService::LogoutDiscardingUnsynced() {
    return discardAll();
}

bool AuthService::IsSignedIn() {
    auto db = GetDB();
    if (!db) return false;
    auto found = (*db)->queryOne("SELECT 1 FROM auth_cache LIMIT 1", [](const Row&) {});
    return found && *found;
}

Result<LocalRecords> AuthService::GetLocalRecords() {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    // One transaction: the counts are of one moment.
    auto tx = (*db)->begin();
    if (!tx) return failWrap("database error", tx.error());
    return countLocalRecords(*tx);
}

Result<LocalRecords> AuthService::RemoveLocalRecords(const std::string& code,
                                                     const LocalRecords& shown) {
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    // The owner's verifier, kept at sign-out; a store from before it was kept has only the
    // signed-in session's code.
    std::string verifier = readCodeVerifier(**db);
    std::string sessionCode;
    if (verifier.empty()) {
        auto session = cachedSession();
        if (session && session->is_logged_in) sessionCode = session->security_code;
    }
    auto valid = checkThroughLockout(clock_(), [&]() -> Result<bool> {
        if (!verifier.empty()) return codeMatchesVerifier(code, verifier);
        return !code.empty() && !sessionCode.empty() && equalConstantTime(code, sessionCode);
    });
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) {
        logLine("[Auth.RemoveLocalRecords] refused: wrong security code");
        return fail("invalid security code", ErrorKind::WrongCode);
    }

    auto tx = (*db)->begin(true);
    if (!tx) return failWrap("database error", tx.error());
    LocalRecords held = countLocalRecords(*tx);
    if (!held.sameCounts(shown)) {
        logLine("[Auth.RemoveLocalRecords] refused: the records changed since they were counted");
        return fail(
            "the records changed since they were counted: look at what will be lost again "
            "before removing them",
            ErrorKind::Stale);
    }
    if (!clearLocalRecords(*tx, "Auth.RemoveLocalRecords"))
        return fail("failed to remove the records: nothing was removed");
    if (auto done = tx->commit(); !done) return failWrap("database error", done.error());
    logf(
        "[Auth.RemoveLocalRecords] removed the records of pharmacy {} ({} patients; {} only "
        "on this computer)",
        held.pharmacy_id, held.patients, held.only_here);
    return held;
}

Result<LocalRecords> AuthService::FinishImport() {
    auto session = cachedSession();
    if (!session || !session->is_logged_in) return fail("not signed in", ErrorKind::NotSignedIn);
    auto before = GetLocalRecords();
    if (!before) return std::unexpected(before.error());
    if (before->import_total > 0) {
        logf("[Auth.FinishImport] bringing in the rest of pharmacy {}'s patients ({} of {} in)",
             session->pharmacy_id, before->import_done, before->import_total);
        auto again = Login(session->email, session->app_auth_code);
        if (!again) return std::unexpected(again.error());
    }
    return GetLocalRecords();
}

}  // namespace dosarin
