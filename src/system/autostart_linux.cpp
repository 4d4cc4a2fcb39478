// The XDG autostart entry. A desktop session starts every entry in the autostart folder at
// login unless the entry says Hidden=true, or its TryExec names a file that is not there
// (so an entry left behind after the program was removed starts nothing).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"
#include "system/autostart.h"

namespace dosarin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "dosarin.desktop";

Result<fs::path> autostartDir() {
    // XDG base-directory rules ignore a relative XDG_CONFIG_HOME.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "autostart";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return fail("autostart: no home directory");
    return fs::path(home) / ".config" / "autostart";
}

Result<std::string> runningExecutable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("autostart: cannot find the running executable: " + ec.message());
    return exe.string();
}

// Exec quoting of the desktop entry format: inside double quotes, ", `, $ and \ take a
// backslash; then the string value's own escaping doubles every backslash, and % is
// written %% because Exec treats it as a field code.
Result<std::string> execValue(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '\n' || c == '\r') return fail("autostart: executable path holds a line break");
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

// A string value of the desktop entry format: only the backslash needs escaping here (the
// path holds no line break and starts with '/').
std::string stringValue(const std::string& text) {
    std::string value;
    for (char c : text) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

}  // namespace

Result<> SystemAutostart::Enable() {
    auto exe = runningExecutable();
    if (!exe) return std::unexpected(exe.error());
    auto exec = execValue(*exe);
    if (!exec) return std::unexpected(exec.error());
    auto dir = autostartDir();
    if (!dir) return std::unexpected(dir.error());

    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail("autostart: cannot create " + dir->string() + ": " + ec.message());

    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Dosarin\n"
          << "Comment=Pharmacy patients and medication reminders\n"
          << "Exec=" << *exec << "\n"
          << "TryExec=" << stringValue(*exe) << "\n"
          << "Icon=com.dosarin.Dosarin\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";

    // Written beside the entry and renamed over it, so a reader never sees half a file.
    const fs::path target = *dir / kEntryName;
    const fs::path temp = *dir / (std::string(kEntryName) + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << entry.str();
        out.flush();
        if (!out) return fail("autostart: cannot write " + temp.string());
    }
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        return fail("autostart: cannot write " + target.string());
    }
    logf("Autostart enabled for {}", *exe);
    return {};
}

Result<> SystemAutostart::Disable() {
    auto dir = autostartDir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    bool removed = fs::remove(*dir / kEntryName, ec);
    if (ec) return fail("autostart: cannot remove the entry: " + ec.message());
    if (removed) logLine("Autostart disabled");
    return {};
}

Result<bool> SystemAutostart::IsEnabled() {
    auto dir = autostartDir();
    if (!dir) return false;
    std::ifstream in(*dir / kEntryName);
    if (!in) return false;
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (key == "Hidden" && value == "true") return false;
    }
    return true;
}

}  // namespace dosarin
