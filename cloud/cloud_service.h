// The reference cloud service's three operations, independent of HTTP so tests can call
// them directly:
//   sign-in      POST /api/desktop/login          {"email", "app_auth_code"}
//   upload       POST /api/sync  (Bearer token)   {"pharmacy_id", "patients": [...]}
//   update check POST /api/desktop/check-update   {"current_version"}
// Every answer is a JSON body; failures carry {"error": "<text>"}.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

    Reply login(std::string_view body);
    // authorization is the request's "Authorization" header value (empty when absent).
    Reply sync(std::string_view authorization, std::string_view body);
    Reply checkUpdate(std::string_view body);

  private:
    CloudService(ServiceOptions options, std::unique_ptr<CloudStore> store)
        : options_(std::move(options)), store_(std::move(store)) {}
    ServiceOptions options_;
    std::unique_ptr<CloudStore> store_;
};

}  // namespace dosarin::cloud
