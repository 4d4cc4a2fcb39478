// The update check: asks the cloud service whether a newer version exists and turns every
// outcome, failures included, into one UpdateInfo with a sentence for the user.
#pragma once

#include <chrono>
#include <string>
#include <tuple>

#include "core/error.h"
#include "core/json_record.h"

namespace dosarin {

struct UpdateInfo {
    bool available = false;
    std::string version;
    std::string download_url;
    std::string release_notes;
    std::string message;
    // The check itself failed (no answer, another status, an answer not understood): the
    // page shows the outcome as a failure, not as "up to date".
    bool failed = false;

    static constexpr auto jsonFields() {
        using U = UpdateInfo;
        return std::tuple{
            field("available", &U::available),       field("version", &U::version),
            field("download_url", &U::download_url), field("release_notes", &U::release_notes),
            field("message", &U::message),           field("failed", &U::failed)};
    }
};

class UpdateService {
  public:
    explicit UpdateService(std::chrono::milliseconds limit = std::chrono::seconds(10))
        : limit_(limit) {}

    // Never an error: a failure is an UpdateInfo with available false, failed true, the
    // running version and a message saying what went wrong. The question goes to update_url
    // when config.json names one, else to api_url's "/desktop/check-update".
    Result<UpdateInfo> CheckForUpdate();
    // The running version (app_version of the configuration).
    Result<std::string> GetCurrentVersion();

  private:
    std::chrono::milliseconds limit_;
};

}  // namespace dosarin
