// Pharmacy accounts of the cloud service, read from a JSON file:
//   {"accounts": [{"email": "...", "app_auth_code": "...", "security_code": "...",
//                  "pharmacy_id": "...", "pharmacy_name": "..."}]}
// The app code is the sign-in secret; it is compared in constant time and never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"

namespace dosarin::cloud {

struct Account {
    std::string email;
    std::string app_auth_code;
    std::string security_code;
    std::string pharmacy_id;
    std::string pharmacy_name;

    static constexpr auto jsonFields() {
        return std::tuple{field("email", &Account::email),
                          field("app_auth_code", &Account::app_auth_code),
                          field("security_code", &Account::security_code),
                          field("pharmacy_id", &Account::pharmacy_id),
                          field("pharmacy_name", &Account::pharmacy_name)};
    }
};

// Reads the accounts document; every account needs an e-mail, an app code and a pharmacy id,
// and no e-mail may appear twice (letter case aside).
Result<std::vector<Account>> parseAccounts(std::string_view jsonText);
Result<std::vector<Account>> loadAccountsFile(const std::string& path);

// The account whose e-mail matches (letter case aside) and whose app code matches exactly.
// The code comparison takes the same time whether or not the e-mail is known.
std::optional<Account> authenticate(const std::vector<Account>& accounts, std::string_view email,
                                    std::string_view appCode);

// The demo files compiled into the service (cloud/demo-accounts.json, demo-patients.json).
std::string_view demoAccountsJson();
std::string_view demoPatientsJson();

}  // namespace dosarin::cloud
