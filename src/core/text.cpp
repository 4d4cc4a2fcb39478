/*
 * Writes bytes as pairs of hex digits and reads them back through a lookup table, stopping at the
 * first byte that is no digit.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <array>

namespace dosarin {

std::string toHex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned, because a negative char shifted right would index outside digits.
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    return out;
}

namespace {
// Value of each hex digit, -1 for any other byte.
constexpr std::array<signed char, 256> kHexValue = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<signed char>(c);
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<signed char>(10 + c);
        t['A' + c] = static_cast<signed char>(10 + c);
    }
    return t;
}();

// For 'g' the text ends in "U+0067 'g'".
std::unexpected<Error> invalidHexByte(char bad) {
    return fail(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'",
                            static_cast<unsigned char>(bad), bad));
}
}  // namespace

Result<std::string> fromHex(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = kHexValue[static_cast<unsigned char>(hex[i])];
        int lo = kHexValue[static_cast<unsigned char>(hex[i + 1])];
        if (hi < 0) return invalidHexByte(hex[i]);
        if (lo < 0) return invalidHexByte(hex[i + 1]);
        // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
        out[i / 2] = static_cast<char>((hi << 4) | lo);
    }
    // The loop leaves an unpaired last digit unread. It is checked before the length is blamed:
    // "abz" reports 'z', "abc" the odd length.
    if (hex.size() % 2 == 1) {
        if (kHexValue[static_cast<unsigned char>(hex.back())] < 0)
            return invalidHexByte(hex.back());
        return fail("encoding/hex: odd length hex string");
    }
    return out;
}

}  // namespace dosarin
