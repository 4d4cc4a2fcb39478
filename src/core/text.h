// Small text helpers every area shares: hex, blanks at the ends, and letter case of ASCII only
// (keys, header names, e-mail addresses compared the way the peers compare them; other bytes
// unchanged).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dosarin {

// Lower-case hex of bytes, and its inverse (either letter case).
std::string toHex(std::string_view bytes);
Result<std::string> fromHex(std::string_view hex);

inline constexpr std::string_view kAsciiBlanks = " \t\r\n\f\v";

// text without any of the blank bytes at either end.
constexpr std::string_view trimmedOf(std::string_view text,
                                     std::string_view blanks = kAsciiBlanks) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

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
