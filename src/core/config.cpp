#include "core/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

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
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Applies one file over the record; true when it was read without any problem.
bool applyFile(const std::string& path, AppConfig& config) {
    auto text = readWholeFile(path);
    return text && applyConfigText(*text, config);
}

void makeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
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
    return c;
}

std::string getAppDataDir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return ".";
    std::string dir = std::string(home);
    if (dir.back() != '/') dir += '/';
    dir += ".dosarin";
    makeDirs(dir);
    // Found open to others (made by hand, copied, restored from a backup): owner only.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(dir.c_str(), st.st_mode & 0700);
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
