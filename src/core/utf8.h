// The one reader of UTF-8 text: where a character starts and ends, what it is, and how many
// a text holds. Bytes that do not form a well-formed sequence are read one at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace dosarin {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at text[i], or 0 where
// the bytes there are not one: a stray continuation byte, a cut-off sequence, an overlong
// form, a surrogate or a value past U+10FFFF.
size_t utf8SequenceLength(std::string_view text, size_t i);

// The character at text[i] and its length in bytes; bytes that are not a well-formed
// sequence read as U+FFFD, one byte long.
char32_t utf8CharacterAt(std::string_view text, size_t i, size_t& length);

// How many characters text holds, each ill-formed byte counting as one.
size_t utf8Length(std::string_view text);

// White space in Unicode's sense: the ASCII blanks, U+0085, the no-break spaces and the
// typographic spaces of U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t c);

}  // namespace dosarin
