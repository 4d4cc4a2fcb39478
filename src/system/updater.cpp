/*
 * Posts the running version to the update service and turns the reply into an UpdateInfo ready to
 * show. CheckForUpdate tests the outcome in order: transport, status, body, then JSON, since each
 * step relies on the one before. Failures are logged with their detail, while the user gets a
 * short sentence built by failure(). A good reply keeps the server's own fields, with a default
 * message where it sent none.
 */
#include "system/updater.h"

#include "core/config.h"
#include "core/http.h"
#include "core/log.h"

namespace dosarin {
namespace {

struct CheckUpdateRequest {
    std::string current_version;
    static constexpr auto jsonFields() {
        return std::tuple{field("current_version", &CheckUpdateRequest::current_version)};
    }
};

// Leaves available false and reports the running version, since no newer one is known.
UpdateInfo failure(const std::string& version, std::string message) {
    UpdateInfo info;
    info.version = version;
    info.message = std::move(message);
    info.failed = true;
    return info;
}

// The address of the check: update_url when the configuration names one of its own (the
// built-in value is api_url's, so a configured api_url alone moves the check with it).
std::string checkAddress(const AppConfig& config) {
    if (!config.UpdateURL.empty() && config.UpdateURL != defaultConfig().UpdateURL)
        return config.UpdateURL;
    return config.APIURL + "/desktop/check-update";
}

}  // namespace

Result<UpdateInfo> UpdateService::CheckForUpdate() {
    // A local copy, so the version and the address come from the same configuration and the
    // reference below stays valid throughout.
    const AppConfig config = GetConfig();
    const std::string& current = config.AppVersion;
    logf("[Update.CheckForUpdate] checking for updates (current: {})", current);
    const std::string body = dumpJson(toJson(CheckUpdateRequest{current}));
    const std::string url = checkAddress(config);
    logf("[Update.CheckForUpdate] calling {}", url);

    auto response =
        httpPost(url, body, {"Content-Type: application/json"}, HttpPostOptions{.limit = limit_});
    if (!response) {
        logf("[Update.CheckForUpdate] network error: {}", response.error().message);
        return failure(current,
                       "Could not check for updates. Please check your internet connection.");
    }
    if (response->status != 200) {
        logf("[Update.CheckForUpdate] server returned status {}", response->status);
        return failure(current, "Update server unavailable. Try again later.");
    }
    if (response->bodyError) {
        logf("[Update.CheckForUpdate] failed to read response: {}", *response->bodyError);
        return failure(current, "Failed to read update info");
    }

    UpdateInfo info;
    auto parsed = parseJson(response->body);
    // A syntax error is carried into the same Result as a field mismatch, so one branch below
    // handles both.
    Result<> decoded = parsed ? fromJson(*parsed, info) : Result<>(std::unexpected(parsed.error()));
    if (!decoded) {
        logf("[Update.CheckForUpdate] failed to parse response: {}", decoded.error().message);
        return failure(current, "Invalid update response");
    }
    // "failed" is among the fields read from the reply, so it is reset here after decoding.
    info.failed = false;  // the check worked, whatever the answer says
    if (info.available) {
        logf("[Update.CheckForUpdate] update available: v{}", info.version);
        // The server's wording wins; an empty message with version 2.1.0 becomes "Version 2.1.0 is
        // available!".
        if (info.message.empty())
            info.message = fmt::format("Version {} is available!", info.version);
    } else {
        logLine("[Update.CheckForUpdate] already on latest version");
        if (info.message.empty()) info.message = "You are running the latest version.";
    }
    return info;
}

Result<std::string> UpdateService::GetCurrentVersion() {
    return GetConfig().AppVersion;
}

}  // namespace dosarin
