#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/files.h"
#include "core/local_zone.h"
#include "core/utf8.h"

namespace dosarin {
namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

// The log file (logToFile), its path and size so far, and its cap; the file is never closed,
// like the mutex: threads still running at exit may log.
struct LogFile {
    std::FILE* file = nullptr;
    std::string path;
    size_t size = 0;
    size_t cap = kLogFileCap;
};

LogFile& logFile() {
    static auto* f = new LogFile;
    return *f;
}

// Sets the full file aside as "<path>.1" and starts an empty one; on failure the file goes on
// growing rather than a line being lost.
void rotate(LogFile& log) {
    std::fclose(log.file);
    const std::string older = log.path + ".1";
    std::remove(older.c_str());  // Windows renames over no file
    std::rename(log.path.c_str(), older.c_str());
    files::makePrivateFile(log.path);
    log.file = std::fopen(log.path.c_str(), "ab");
    if (log.file == nullptr) return;
    std::fseek(log.file, 0, SEEK_END);
    log.size = static_cast<size_t>(std::max(0L, std::ftell(log.file)));
}

// Never destroyed, like the mutex: threads still running at exit may log.
std::function<void(std::string_view)>& testSink() {
    static auto* sink = new std::function<void(std::string_view)>;
    return *sink;
}

// Control characters (C0, DEL and the C1 range, which some viewers take as line breaks) and
// the line and paragraph separators U+2028 and U+2029 become escapes; everything else stays
// as it is.
std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\x{:02x}", b);
        } else if (b == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // The line and paragraph separators: line breaks to many viewers and to JSON
            // readers of the log.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 3;
            continue;
        } else if (b == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            i += 2;
            continue;
        } else {
            out += static_cast<char>(b);
        }
        ++i;
    }
    return out;
}

}  // namespace

std::string cutForLog(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    size_t end = 0;
    while (end < text.size()) {
        const size_t n = std::max<size_t>(1, utf8SequenceLength(text, end));
        if (end + n > limit) break;
        end += n;
    }
    std::string out(text.substr(0, end));
    out += "\u2026";
    return out;
}

void logLine(std::string_view message) {
    if (message.ends_with('\n')) message.remove_suffix(1);
    std::string safe = escapeControls(cutForLog(message, kMaxLogLine));
    message = safe;
    std::lock_guard lock(logMutex());
    if (testSink()) {
        testSink()(message);
        return;
    }
    const zone::CivilTime local = zone::localAt(std::time(nullptr));
    std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.year,
                                   local.month, local.day, local.hour, local.minute, local.second);
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    LogFile& log = logFile();
    if (log.file != nullptr) {
        if (log.size > 0 && log.size + line.size() > log.cap) rotate(log);
        if (log.file != nullptr) {
            std::fwrite(line.data(), 1, line.size(), log.file);
            std::fflush(log.file);
            log.size += line.size();
            return;
        }
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Result<> logToFile(const std::string& path, size_t cap) {
    files::makePrivateFile(path);
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) return fail("open " + path + ": cannot write the log there");
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::lock_guard lock(logMutex());
    LogFile& log = logFile();
    if (log.file != nullptr) std::fclose(log.file);
    log.file = file;
    log.path = path;
    log.size = size > 0 ? static_cast<size_t>(size) : 0;
    log.cap = cap;
    return {};
}

void logToStandardError() {
    std::lock_guard lock(logMutex());
    LogFile& log = logFile();
    if (log.file != nullptr) std::fclose(log.file);
    log = LogFile{};
}

void setLogSinkForTesting(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(logMutex());
    testSink() = std::move(sink);
}

}  // namespace dosarin
