#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/local_zone.h"
#include "core/utf8.h"

namespace dosarin {
namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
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
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void setLogSinkForTesting(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(logMutex());
    testSink() = std::move(sink);
}

}  // namespace dosarin
