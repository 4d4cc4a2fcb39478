// Sign-in, upload and update check of the reference cloud service.
#include "cloud_service.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/field_protection.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/text.h"

namespace dosarin::cloud {

namespace {

// Turns JSON request bodies into records, acts on them through the account list and the
// CloudStore, and answers with a status and a JSON text, failures included. A sign-in ends in a
// session stored under the token's HashField value; authorize later passes the presented token
// through the same HashField to find that session, and an upload needs the account it yields. The
// two attempt tables are shared between sign-ins and read or changed only under attemptsMutex_.
// login asks throttled before it checks a code and calls countWrongCode after a refusal. The
// update check uses neither the store nor the tables.
struct LoginRequest {
    std::string email;
    std::string app_auth_code;
    static constexpr auto jsonFields() {
        return std::tuple{field("email", &LoginRequest::email),
                          field("app_auth_code", &LoginRequest::app_auth_code)};
    }
};

struct SyncRequest {
    std::string pharmacy_id;
    std::vector<CloudPatient> patients;
    // Ties each JSON key to the member it fills; a renamed key here changes what clients must
    // send.
    static constexpr auto jsonFields() {
        return std::tuple{field("pharmacy_id", &SyncRequest::pharmacy_id),
                          field("patients", &SyncRequest::patients)};
    }
};

struct CheckUpdateRequest {
    std::string current_version;
    static constexpr auto jsonFields() {
        return std::tuple{field("current_version", &CheckUpdateRequest::current_version)};
    }
};

Reply jsonReply(int status, const Json& body) {
    return Reply{status, dumpJson(body)};
}

Reply errorReply(int status, std::string_view text) {
    return jsonReply(status, Json{{"error", std::string(text)}});
}

// Reads a request body into a record; the Reply is the 400 answer when it cannot.
template <class T>
std::optional<Reply> readBody(std::string_view body, T& out) {
    // The checks run from syntax to shape to fields, so each kind of bad body gets its own text.
    // The object test comes before fromJson, so an array or a bare number is refused there.
    auto doc = parseJson(body);
    if (!doc) return errorReply(400, "Invalid JSON body");
    if (!doc->is_object()) return errorReply(400, "Request body must be a JSON object");
    if (auto read = fromJson(*doc, out); !read) {
        return errorReply(400, "Invalid request: " + read.error().message);
    }
    // An empty result means success here, the reverse of most optionals: callers return early when
    // there is a value.
    return std::nullopt;
}

// The token of an "Authorization: Bearer <token>" header; empty when there is none.
std::string_view bearerToken(std::string_view header) {
    constexpr std::string_view scheme = "bearer ";
    // The scheme matches in upper or lower case. A header no longer than the scheme itself, such
    // as "Bearer " with nothing after it, counts as no token.
    if (header.size() <= scheme.size() || !startsWithIgnoreCaseAscii(header, scheme)) return {};
    std::string_view token = header.substr(scheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    return token;
}

// Gives at least one part: an empty text yields {0}, "v1.10" yields {1, 10} and "1." yields {1,
// 0}.
std::vector<uint64_t> versionParts(std::string_view v) {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    std::vector<uint64_t> parts;
    while (true) {
        size_t dot = v.find('.');
        std::string_view part = v.substr(0, dot);
        uint64_t n = 0;
        // Reading stops at the first character that is not a digit, so "3-beta" counts as 3. A
        // part with no leading digit becomes 0, and one too large for 64 bits becomes UINT64_MAX,
        // so it still sorts above smaller numbers.
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec == std::errc::result_out_of_range)
            n = UINT64_MAX;
        else if (ec != std::errc())
            n = 0;
        (void)end;
        parts.push_back(n);
        // Without a dot, substr has already taken the whole rest, so this was the last part.
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    auto pa = versionParts(a);
    auto pb = versionParts(b);
    // Runs to the longer list, with 0 for a missing part: "1.2" equals "1.2.0" and is below
    // "1.2.1". For "1.10.0" and "1.9.3" the second parts decide, 10 against 9, and the result is
    // 1.
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        uint64_t x = i < pa.size() ? pa[i] : 0;
        uint64_t y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

Result<std::unique_ptr<CloudService>> CloudService::open(ServiceOptions options) {
    std::string seed =
        options.seedPatientsJson ? *options.seedPatientsJson : std::string(demoPatientsJson());
    auto store = CloudStore::open(options.dataPath, seed);
    if (!store) return std::unexpected(store.error());
    // The options are moved only now because opening the store still reads dataPath from them. The
    // constructor is private, so make_unique could not call it.
    return std::unique_ptr<CloudService>(new CloudService(std::move(options), std::move(*store)));
}

namespace {

int64_t epochSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// How many keys the attempt tables hold before the ones whose window has passed are swept.
constexpr size_t kAttemptKeysBeforeSweep = 10'000;

}  // namespace

std::optional<Reply> CloudService::throttled(const std::string& email, const std::string& address,
                                             std::chrono::system_clock::time_point now) {
    std::lock_guard lock(attemptsMutex_);
    // Seconds still to wait for one key, or nothing when it may try. An entry whose window has
    // passed is erased on the way, which gives that key a fresh count.
    auto waitOf = [&](std::map<std::string, Attempts>& table, const std::string& key,
                      int limit) -> std::optional<int64_t> {
        auto it = table.find(key);
        if (it == table.end()) return std::nullopt;
        const auto ends = it->second.windowStart + options_.attemptWindow;
        if (now >= ends) {
            table.erase(it);
            return std::nullopt;
        }
        // With a limit of 10, the tenth wrong code is still checked and counted; the next attempt
        // within the window is refused.
        if (it->second.wrong < limit) return std::nullopt;
        // Rounded up, so a refusal never tells the client to wait 0 seconds: 0.4 seconds left is
        // reported as 1.
        return std::chrono::ceil<std::chrono::seconds>(ends - now).count();
    };
    auto wait = waitOf(byEmail_, email, options_.wrongCodesPerEmail);
    // An unknown client address is left out, as otherwise all such clients would share one count.
    // When both limits are reached the longer wait is given: 120 seconds for the e-mail and 300
    // for the address yield 300.
    if (!address.empty())
        if (auto w = waitOf(byAddress_, address, options_.wrongCodesPerAddress))
            wait = std::max(wait.value_or(0), *w);
    if (!wait) return std::nullopt;
    return errorReply(429,
                      fmt::format("Too many sign-in attempts. Try again in {} seconds.", *wait));
}

void CloudService::countWrongCode(const std::string& email, const std::string& address,
                                  std::chrono::system_clock::time_point now) {
    std::lock_guard lock(attemptsMutex_);
    auto count = [&](std::map<std::string, Attempts>& table, const std::string& key) {
        // Sweeping walks the whole table, so it is put off until the table is large. Only entries
        // whose window has passed go; dropping a live one would reset its count.
        if (table.size() >= kAttemptKeysBeforeSweep)
            std::erase_if(table, [&](const auto& entry) {
                return now >= entry.second.windowStart + options_.attemptWindow;
            });
        // The window starts at the first wrong code and later ones do not extend it. A new or
        // restarted entry begins at 0 and the increment below makes it 1.
        auto [it, added] = table.try_emplace(key, Attempts{0, now});
        if (!added && now >= it->second.windowStart + options_.attemptWindow)
            it->second = Attempts{0, now};
        ++it->second.wrong;
    };
    count(byEmail_, email);
    if (!address.empty()) count(byAddress_, address);
}

Reply CloudService::login(std::string_view body, std::string_view address) {
    LoginRequest request;
    if (auto bad = readBody(body, request)) return *bad;
    // Read once, so the attempt window and the session's expiry are reckoned from the same moment.
    const auto now = options_.clock();
    // Lower case makes "A@x" and "a@x" share one count; otherwise a change of case would start a
    // new one.
    const std::string email = lowerAscii(request.email);
    const std::string client(address);
    // Checked before the code: a refused attempt says nothing about the code.
    if (auto refused = throttled(email, client, now)) {
        logLine("[Cloud.Login] sign-in refused: too many wrong app codes");
        return *refused;
    }
    auto account = authenticate(options_.accounts, request.email, request.app_auth_code);
    if (!account) {
        countWrongCode(email, client, now);
        logLine("[Cloud.Login] sign-in refused: unknown e-mail or wrong app code");
        return errorReply(401, "Invalid email or app authorization code");
    }
    {
        // A successful sign-in clears the count for the e-mail only. The client address keeps its
        // count, so signing in to one account does not renew the allowance for guessing at others.
        std::lock_guard lock(attemptsMutex_);
        byEmail_.erase(email);
    }
    auto token = randomHexToken();
    if (!token) {
        logf("[Cloud.Login] cannot issue a token: {}", token.error().message);
        return errorReply(500, "Internal server error");
    }
    const int64_t nowEpoch = epochSeconds(now);
    // The store receives only the HashField value; the token itself leaves in the answer below.
    // With a lifetime of 12 hours the expiry is nowEpoch + 43200.
    if (auto saved =
            store_->addSession(HashField(*token), account->email, account->pharmacy_id, utcNow(),
                               nowEpoch, nowEpoch + options_.tokenLifetime.count());
        !saved) {
        logf("[Cloud.Login] cannot store the session: {}", saved.error().message);
        return errorReply(500, "Internal server error");
    }
    auto patients = store_->patientsOf(account->pharmacy_id);
    if (!patients) {
        logf("[Cloud.Login] cannot read patients: {}", patients.error().message);
        return errorReply(500, "Internal server error");
    }
    logf("[Cloud.Login] signed in {} for pharmacy {} ({} patients)", account->email,
         account->pharmacy_id, patients->size());
    Json answer{{"token", *token},
                {"pharmacy_id", account->pharmacy_id},
                {"pharmacy_name", account->pharmacy_name},
                {"app_auth_code", account->app_auth_code},
                {"security_code", account->security_code},
                {"patients", std::move(*patients)}};
    return jsonReply(200, answer);
}

// Returns a copy of the matching account, or a finished refusal that the caller can send as it is.
std::variant<Account, Reply> CloudService::authorize(std::string_view authorization) {
    std::string_view token = bearerToken(authorization);
    if (token.empty()) {
        logLine("[Cloud.Sync] refused: no bearer token");
        return errorReply(401, "Missing bearer token");
    }
    auto owner = store_->findSession(HashField(token), epochSeconds(options_.clock()));
    // Two levels to keep apart: owner without a value means the read failed (500), while an empty
    // optional inside it means no live session matched (401).
    if (!owner) {
        logf("[Cloud.Sync] cannot read sessions: {}", owner.error().message);
        return errorReply(500, "Internal server error");
    }
    // A session ends when its account leaves the accounts file, or when its time is up.
    if (*owner) {
        for (const Account& a : options_.accounts) {
            if (a.pharmacy_id == (*owner)->pharmacy_id &&
                equalsIgnoreCaseAscii(a.email, (*owner)->email)) {
                return a;
            }
        }
    }
    logLine("[Cloud.Sync] refused: unknown or expired token");
    return errorReply(401, "Invalid or expired token");
}

Reply CloudService::sync(std::string_view authorization, std::string_view body) {
    auto authorized = authorize(authorization);
    if (auto* refused = std::get_if<Reply>(&authorized)) return *refused;
    return sync(std::get<Account>(authorized), body);
}

Reply CloudService::sync(const Account& account, std::string_view body) {
    SyncRequest request;
    if (auto bad = readBody(body, request)) return *bad;
    // An upload may leave pharmacy_id empty; the token's account decides then. A different id is
    // refused, and the merge below takes the account's id, not the one from the body.
    if (!request.pharmacy_id.empty() && request.pharmacy_id != account.pharmacy_id) {
        logf("[Cloud.Sync] refused: upload for pharmacy {} with a token of {}", request.pharmacy_id,
             account.pharmacy_id);
        return errorReply(403, "Token does not belong to pharmacy " + request.pharmacy_id);
    }
    auto counts = store_->mergePatients(account.pharmacy_id, request.patients, utcNow());
    if (!counts) {
        logf("[Cloud.Sync] cannot store the upload: {}", counts.error().message);
        return errorReply(500, "Internal server error");
    }
    logf("[Cloud.Sync] pharmacy {}: {} patients ({} new, {} merged)", account.pharmacy_id,
         counts->synced, counts->created, counts->merged);
    return jsonReply(
        200,
        Json{{"synced", counts->synced}, {"created", counts->created}, {"merged", counts->merged}});
}

Reply CloudService::checkUpdate(std::string_view body) {
    CheckUpdateRequest request;
    if (auto bad = readBody(body, request)) return *bad;
    // Strictly below: a client that is equal to or newer than latestVersion gets available = false
    // and an empty download_url.
    const bool available = compareVersions(request.current_version, options_.latestVersion) < 0;
    logf("[Cloud.CheckUpdate] current {}, latest {}: {}", request.current_version,
         options_.latestVersion, available ? "update available" : "up to date");
    return jsonReply(200, Json{{"available", available},
                               {"version", options_.latestVersion},
                               {"download_url", available ? options_.downloadUrl : ""},
                               {"release_notes", ""},
                               {"message", ""}});
}

}  // namespace dosarin::cloud
