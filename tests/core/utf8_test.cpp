// The one UTF-8 reader: well-formed sequences are read whole, anything else a byte at a time.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace dosarin {
namespace {

TEST(Utf8, SequencesAreReadWholeOrAByteAtATime) {
    struct Case {
        const char* name;
        std::string text;
        size_t length;       // of the sequence at the start; 0: not well formed
        char32_t character;  // read at the start
    };
    const Case cases[] = {
        {"ASCII", "a", 1, U'a'},
        {"two bytes", "\xC3\xA9", 2, U'\u00e9'},
        {"three bytes", "\xE2\x80\xA8", 3, U'\u2028'},
        {"four bytes", "\xF0\x9F\x92\x8A", 4, U'\U0001F48A'},
        {"stray continuation byte", "\x80", 0, kReplacementCharacter},
        {"cut off at the end", "\xE2\x80", 0, kReplacementCharacter},
        {"overlong two bytes", "\xC0\xAF", 0, kReplacementCharacter},
        {"overlong three bytes", "\xE0\x80\xAF", 0, kReplacementCharacter},
        {"surrogate", "\xED\xA0\x80", 0, kReplacementCharacter},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, kReplacementCharacter},
        {"lead byte past F4", "\xF5\x80\x80\x80", 0, kReplacementCharacter},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(utf8SequenceLength(k.text, 0), k.length);
        size_t read = 0;
        EXPECT_EQ(utf8CharacterAt(k.text, 0, read), k.character);
        EXPECT_EQ(read, k.length == 0 ? 1u : k.length);
    }
}

TEST(Utf8, LengthCountsCharactersAndEachIllFormedByte) {
    EXPECT_EQ(utf8Length(""), 0u);
    EXPECT_EQ(utf8Length("Ad\xC3\xA9\xF0\x9F\x92\x8A"), 4u);
    EXPECT_EQ(utf8Length("a\x80\xE2\x80"), 4u);  // a, a stray byte, a cut-off sequence's two
}

}  // namespace
}  // namespace dosarin
