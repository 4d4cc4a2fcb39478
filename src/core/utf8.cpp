/*
 * Decides where well-formed UTF-8 sequences start and end, decodes them, counts characters and
 * recognizes white space. utf8SequenceLength holds the byte rules, and the decoder and the counter
 * build on it, turning its 0 into a step of one byte so that a walk over damaged text still moves
 * forward. The index given must lie inside the text, as the lead byte is read without a check;
 * later bytes are checked.
 */
#include "core/utf8.h"

namespace dosarin {

size_t utf8SequenceLength(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    auto cont = [&](size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        const unsigned char second = byte(i + 1);
        if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
        if (lead == 0xED && second > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        const unsigned char second = byte(i + 1);
        if (lead == 0xF0 && second < 0x90) return 0;  // overlong
        if (lead == 0xF4 && second > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

char32_t utf8CharacterAt(std::string_view text, size_t i, size_t& length) {
    length = utf8SequenceLength(text, i);
    if (length == 0) {
        length = 1;
        return kReplacementCharacter;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    if (length == 1) return lead;
    // The mask keeps the lead's payload bits: for E2 82 AC, length 3 gives mask 0F and the value
    // 2, which the next two bytes extend to 82 and then 20AC (hex).
    char32_t c = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return c;
}

size_t utf8Length(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        const size_t length = utf8SequenceLength(text, i);
        i += length == 0 ? 1 : length;
    }
    return count;
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range ends before U+200B, the zero-width space, which does not count as white
            // space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace dosarin
