// The patient list's name keys (see name_keys.h).
#include "core/name_keys.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/text.h"

namespace dosarin {
namespace {

// Each UTF-8 code point's base letter in U+00C0..U+024F and U+1E00..U+1EFF ('.': none).
constexpr std::string_view kLatin1AndExtended =
    "aaaaaa.ceeeeiiii.nooooo.ouuuuy..aaaaaa.ceeeeiiii.nooooo.ouuuuy.y"
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii..jjkk.llllll."
    ".llnnnnnn...oooooo..rrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzz."
    "................................oo.............uu..............."
    ".............aaiioouuuuuuuuuu.aaaa....ggkkoooo..j...gg..nnaa...."
    "aaaaeeeeiiiioooorrrruuuusstt..hh......aaeeooooooooyy............"
    "................";
// Indexed by code point minus U+1E00, so position is meaning: a letter added or lost in the middle
// shifts all that follow. U+1ECD sits at 0xCD and gives 'o'.
constexpr std::string_view kLatinAdditional =
    "aabbbbbbccddddddddddeeeeeeeeeeffgghhhhhhhhhhiiiikkkkkkllllllllmm"
    "mmmmnnnnnnnnoooooooopppprrrrrrrrssssssssssttttttttuuuuuuuuuuvvvv"
    "wwwwwwwwwwxxxxyyzzzzzzhtwy......aaaaaaaaaaaaaaaaaaaaaaaaeeeeeeee"
    "eeeeeeeeiiiioooooooooooooooooooooooouuuuuuuuuuuuuuyyyyyyyy......";
// searchFold indexes both tables with no check but its own range tests; these sizes keep the two
// in step.
static_assert(kLatin1AndExtended.size() == 0x250 - 0xC0);
static_assert(kLatinAdditional.size() == 0x100);

// The code point at text[i] and its length; an ill-formed byte reads as itself, one long.
char32_t codePointAt(std::string_view text, size_t i, size_t& length) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    length = 1;
    // A continuation byte with no lead, or a sequence cut off by the end of the text, takes the
    // one-byte way out; the caller still moves on.
    if (lead < 0x80 || extra == 0 || i + extra >= text.size()) return lead;
    // The mask strips the length bits from the lead byte. For C3 A9, extra is 1 and the mask 0x1F:
    // 3, shifted by 6, joined with 0x29 gives U+00E9.
    char32_t cp = lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return lead;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    length = extra + 1;
    return cp;
}

// The range ends at U+200A, so the zero-width space U+200B counts as text, not as a blank.
bool isBlank(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

// Works in one pass, a code point at a time: "  Ọlá   Obi " becomes "ola obi".
std::string searchFold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blank = true;  // drops blanks in front and runs of them
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        const char32_t c = codePointAt(text, i, length);
        const std::string_view bytes = text.substr(i, length);
        i += length;
        if (isBlank(c)) {
            if (!blank) out += ' ';
            blank = true;
            continue;
        }
        blank = false;
        // A letter followed by a separate accent thus folds like the single accented code point.
        if (c >= 0x300 && c <= 0x36F) continue;  // combining accents
        char base = '.';
        if (c >= 0xC0 && c < 0x250)
            base = kLatin1AndExtended[c - 0xC0];
        else if (c >= 0x1E00 && c < 0x1F00)
            base = kLatinAdditional[c - 0x1E00];
        // Characters without a base letter keep their own bytes, so "ß" and names in other scripts
        // still count in the key.
        if (c < 0x80)
            out += lowerAscii(static_cast<char>(c));
        else if (base != '.')
            out += base;
        else
            out += bytes;
    }
    // A blank is written before it is known whether a word follows, so one may be left at the end.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string patientSortKey(std::string_view first, std::string_view last) {
    // With no last name the first name stands on both sides: "Ada" gives "ada", the separator,
    // "ada".
    std::string key = searchFold(last.empty() ? first : last);
    key += '\x1f';  // below every letter: "Okoro" before "Okoroafor"
    key += searchFold(first);
    return key;
}

Result<bool> nameKeysMissing(Executor& db) {
    bool missing = false;
    auto probe = db.queryOne("SELECT 1 FROM patients WHERE sort_key IS NULL LIMIT 1",
                             [&](const Row&) { missing = true; });
    // A failed query goes back as an error, never as "none missing".
    if (!probe) return std::unexpected(probe.error());
    return missing;
}

Result<size_t> fillNameKeys(Executor& db, size_t most) {
    // A larger value would turn negative in the signed type bound to LIMIT.
    const auto limit = static_cast<int64_t>(
        std::min<size_t>(most, static_cast<size_t>(std::numeric_limits<int64_t>::max())));
    // One statement for them all: the text index's triggers then store what they index once,
    // not once a row.
    auto filled = db.exec(
        "UPDATE patients SET sort_key = name_sort_key(first_name, last_name), caregiver_key = "
        "name_fold(caregiver_name) WHERE id IN (SELECT id FROM patients WHERE sort_key IS NULL "
        "LIMIT ?)",
        limit);
    if (!filled) return std::unexpected(filled.error());
    // Fewer than `most` means no rows without a sort key were left to pick.
    return static_cast<size_t>(filled->changes);
}

}  // namespace dosarin
