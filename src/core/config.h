// The one configuration record of the process and the per-user data directory.
// Configuration is built-in defaults overlaid by an optional config.json, read once.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.h"

namespace dosarin {

struct AppConfig {
    std::string AppVersion;
    std::string APIURL;
    std::string UpdateURL;
    std::string PharmacyID;
    // Address of the connectivity probe (HTTP HEAD); a setting so tests can use 127.0.0.1.
    std::string ProbeURL;
    // The pharmacy's country (ISO 3166 code), whose calling code national phone forms take.
    std::string Region;

    static constexpr auto jsonFields() {
        return std::tuple{field("app_version", &AppConfig::AppVersion),
                          field("api_url", &AppConfig::APIURL),
                          field("update_url", &AppConfig::UpdateURL),
                          field("pharmacy_id", &AppConfig::PharmacyID),
                          field("probe_url", &AppConfig::ProbeURL),
                          field("region", &AppConfig::Region)};
    }
};

AppConfig defaultConfig();

// Applies the text of a config.json over `config`: true when it is a JSON object read
// without any problem (the keys that could be read are taken either way).
bool applyConfigText(std::string_view text, AppConfig& config);

// The shared configuration, loaded on the first call: "config.json" in the working
// directory, then config.json in the data directory; the first file read without a problem
// ends the search. Never fails; concurrent first callers wait for the loading.
const AppConfig& GetConfig();

// ".dosarin" in the home directory, created 0700 when missing; "." when there is no home.
std::string getAppDataDir();

// Forgets the loaded configuration so a test can load it again.
void resetConfigForTesting();

}  // namespace dosarin
