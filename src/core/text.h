// Small text helpers every area shares: hex, and letter case of ASCII only (keys, header
// names, e-mail addresses compared the way the peers compare them; other bytes unchanged).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dosarin {

// Lower-case hex of bytes, and its inverse (either letter case).
std::string toHex(std::string_view bytes);
Result<std::string> fromHex(std::string_view hex);

constexpr char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

constexpr bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

constexpr bool startsWithIgnoreCaseAscii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equalsIgnoreCaseAscii(text.substr(0, prefix.size()), prefix);
}

}  // namespace dosarin
