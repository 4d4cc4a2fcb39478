// The reference cloud service's three operations, independent of HTTP so tests can call
// them directly:
//   sign-in      POST /api/desktop/login          {"email", "app_auth_code"}
//   upload       POST /api/sync  (Bearer token)   {"pharmacy_id", "patients": [...]}
//   update check POST /api/desktop/check-update   {"current_version"}
// Every answer is a JSON body; failures carry {"error": "<text>"}.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "accounts.h"
#include "cloud_store.h"
#include "core/error.h"
#include "core/version.h"

namespace dosarin::cloud {

struct ServiceOptions {
    std::string dataPath = "dosarin-cloud.db";
    std::vector<Account> accounts;
    std::string latestVersion = std::string(kAppVersion);
    std::string downloadUrl;
    // Patients seeded into a new data file; nullopt means the compiled-in demo patients,
    // an empty text seeds nothing.
    std::optional<std::string> seedPatientsJson;
    // How long a token from sign-in is taken; a new sign-in gives a new one.
    std::chrono::seconds tokenLifetime = std::chrono::hours(12);
    // Wrong app codes allowed within `attemptWindow` per e-mail address and per client
    // address; beyond that, sign-ins from it are refused (429) until the window has passed.
    int wrongCodesPerEmail = 10;
    int wrongCodesPerAddress = 30;
    std::chrono::seconds attemptWindow = std::chrono::minutes(15);
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
};

struct Reply {
    int status = 200;
    std::string body;
};

// Compares dotted versions numerically part by part ("1.10.0" > "1.9.3"); a leading "v" is
// ignored, missing parts count as 0 and a part counts by its leading digits.
int compareVersions(std::string_view a, std::string_view b);

class CloudService {
  public:
    static Result<std::unique_ptr<CloudService>> open(ServiceOptions options);

    // address: the client's network address (empty when unknown), for the attempt limit.
    Reply login(std::string_view body, std::string_view address = {});
    // The upload's first step, before its body is read: the account the "Authorization"
    // header's token belongs to, or the refusal (401, or 500 when the sessions cannot be
    // read).
    std::variant<Account, Reply> authorize(std::string_view authorization);
    // authorization is the request's "Authorization" header value (empty when absent).
    Reply sync(std::string_view authorization, std::string_view body);
    Reply sync(const Account& account, std::string_view body);
    Reply checkUpdate(std::string_view body);

  private:
    CloudService(ServiceOptions options, std::unique_ptr<CloudStore> store)
        : options_(std::move(options)), store_(std::move(store)) {}

    // Wrong app codes counted for one e-mail address or client address.
    struct Attempts {
        int wrong = 0;
        std::chrono::system_clock::time_point windowStart;
    };
    // The refusal when the e-mail or the address has used up its wrong codes.
    std::optional<Reply> throttled(const std::string& email, const std::string& address,
                                   std::chrono::system_clock::time_point now);
    void countWrongCode(const std::string& email, const std::string& address,
                        std::chrono::system_clock::time_point now);

    ServiceOptions options_;
    std::unique_ptr<CloudStore> store_;
    std::mutex attemptsMutex_;
    std::map<std::string, Attempts> byEmail_, byAddress_;  // guarded by attemptsMutex_
};

}  // namespace dosarin::cloud
