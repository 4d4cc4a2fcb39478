#include "core/config.h"

#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/version.h"

#ifndef DOSARIN_DEFAULT_API_URL
#define DOSARIN_DEFAULT_API_URL "https://cloud.dosarin.com/api"
#endif
#ifndef DOSARIN_DEFAULT_PROBE_URL
#define DOSARIN_DEFAULT_PROBE_URL "https://www.google.com"
#endif

namespace dosarin {
namespace {

std::mutex configMutex;
// Never destroyed: a thread still running when the process exits (a call, an automatic
// look) may read it while static objects go.
std::optional<AppConfig>& loaded = *new std::optional<AppConfig>;

std::optional<std::string> readWholeFile(const std::string& path) {
    auto read = files::readFile(path);
    if (!read || read->missing) return std::nullopt;
    return std::move(read->text);
}

// Applies one file over the record; true when it was read without any problem.
bool applyFile(const std::string& path, AppConfig& config) {
    auto text = readWholeFile(path);
    return text && applyConfigText(*text, config);
}

}  // namespace

bool applyConfigText(std::string_view text, AppConfig& config) {
    auto json = parseJson(text);
    if (!json || !json->is_object()) return false;
    return fromJson(*json, config).has_value();
}

AppConfig defaultConfig() {
    AppConfig c;
    c.AppVersion = std::string(kAppVersion);
    c.APIURL = DOSARIN_DEFAULT_API_URL;
    c.UpdateURL = c.APIURL + "/desktop/check-update";
    c.ProbeURL = DOSARIN_DEFAULT_PROBE_URL;
    c.Region = "NG";
    return c;
}

std::string getAppDataDir() {
    std::string dir = files::dataDirectoryPath();
    if (dir == ".") return dir;
    files::makePrivateDirectories(dir);
    return dir;
}

const AppConfig& GetConfig() {
    std::lock_guard lock(configMutex);
    if (!loaded) {
        AppConfig config = defaultConfig();
        const std::string inDataDir = getAppDataDir() + "/config.json";
        for (const std::string& path : {std::string("config.json"), inDataDir}) {
            if (applyFile(path, config)) break;
        }
        loaded = std::move(config);
    }
    return *loaded;
}

void resetConfigForTesting() {
    std::lock_guard lock(configMutex);
    loaded.reset();
}

}  // namespace dosarin
