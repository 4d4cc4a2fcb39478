// The patient list's finder: a page of patients found by name, caregiver or phone, sorted by
// name or by latest change, with their number; and the one door a patient's own phone goes
// through on its way into the table (normalised, then checked against every other patient).
//
// Names are sorted and searched by keys kept beside them: sort_key (the folded last name, or
// the first name when there is no last name, then the folded first name) and caregiver_key.
// A trigger empties both when a name changes, and a new row starts without them, so every
// writer of names keeps them right without knowing of them: the finder fills the missing
// keys before it reads.
#include <algorithm>
#include <array>
#include <vector>

#include "core/phone.h"
#include "records/patient.h"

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
constexpr std::string_view kLatinAdditional =
    "aabbbbbbccddddddddddeeeeeeeeeeffgghhhhhhhhhhiiiikkkkkkllllllllmm"
    "mmmmnnnnnnnnoooooooopppprrrrrrrrssssssssssttttttttuuuuuuuuuuvvvv"
    "wwwwwwwwwwxxxxyyzzzzzzhtwy......aaaaaaaaaaaaaaaaaaaaaaaaeeeeeeee"
    "eeeeeeeeiiiioooooooooooooooooooooooouuuuuuuuuuuuuuyyyyyyyy......";
static_assert(kLatin1AndExtended.size() == 0x250 - 0xC0);
static_assert(kLatinAdditional.size() == 0x100);

// The code point at text[i] and its length; an ill-formed byte reads as itself, one long.
char32_t codePointAt(std::string_view text, size_t i, size_t& length) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    length = 1;
    if (lead < 0x80 || extra == 0 || i + extra >= text.size()) return lead;
    char32_t cp = lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return lead;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    length = extra + 1;
    return cp;
}

bool isBlank(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::vector<std::string> wordsOf(std::string_view folded) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < folded.size()) {
        size_t end = folded.find(' ', start);
        if (end == std::string_view::npos) end = folded.size();
        if (end > start) words.emplace_back(folded.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string sortKeyOf(std::string_view first, std::string_view last) {
    std::string key = searchFold(last.empty() ? first : last);
    key += '\x1f';  // below every letter: "Okoro" before "Okoroafor"
    key += searchFold(first);
    return key;
}

// Fills the keys of rows that have none (new rows, changed names); a no-op read otherwise.
Result<> fillSearchKeys(Database& db) {
    bool missing = false;
    // The two keys are emptied and filled together: the sort key's index answers for both.
    auto probe = db.queryOne("SELECT 1 FROM patients WHERE sort_key IS NULL LIMIT 1",
                             [&](const Row&) { missing = true; });
    if (!probe) return std::unexpected(probe.error());
    if (!missing) return {};
    auto tx = db.begin(true);
    if (!tx) return std::unexpected(tx.error());
    struct Keys {
        int64_t id;
        std::string sort, caregiver;
    };
    std::vector<Keys> keys;
    auto read = tx->query(
        "SELECT id, first_name, last_name, caregiver_name FROM patients WHERE sort_key IS NULL "
        "OR caregiver_key IS NULL",
        [&](const Row& row) {
            keys.push_back(
                {row.int64(0), sortKeyOf(row.text(1), row.text(2)), searchFold(row.text(3))});
        });
    if (!read) return std::unexpected(read.error());
    for (const Keys& k : keys) {
        auto r = tx->exec("UPDATE patients SET sort_key = ?, caregiver_key = ? WHERE id = ?",
                          k.sort, k.caregiver, k.id);
        if (!r) return std::unexpected(r.error());
    }
    return tx->commit();
}

constexpr std::string_view kColumns =
    "SELECT id, first_name, last_name, phone, address, date_of_birth, pharmacy_id, created_at, "
    "updated_at FROM patients";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM patients";
// Six words at most take part; a seventh and more are left out (the list can only grow).
constexpr size_t kWords = 6;
constexpr std::string_view kByWords =
    " WHERE (instr(sort_key, ?1) AND instr(sort_key, ?2) AND instr(sort_key, ?3) AND "
    "instr(sort_key, ?4) AND instr(sort_key, ?5) AND instr(sort_key, ?6)) OR "
    "(instr(caregiver_key, ?1) AND instr(caregiver_key, ?2) AND instr(caregiver_key, ?3) AND "
    "instr(caregiver_key, ?4) AND instr(caregiver_key, ?5) AND instr(caregiver_key, ?6)) OR "
    "instr(phone, ?7)";
constexpr size_t kForms = 5;
constexpr std::string_view kByPhone = " WHERE phone_hash IN (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kByName = " ORDER BY sort_key, id";
constexpr std::string_view kByUpdate = " ORDER BY updated_at DESC, id DESC";

}  // namespace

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
        if (c >= 0x300 && c <= 0x36F) continue;  // combining accents
        char base = '.';
        if (c >= 0xC0 && c < 0x250)
            base = kLatin1AndExtended[c - 0xC0];
        else if (c >= 0x1E00 && c < 0x1F00)
            base = kLatinAdditional[c - 0x1E00];
        if (c < 0x80)
            out += lowerAscii(static_cast<char>(c));
        else if (base != '.')
            out += base;
        else
            out += bytes;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

Result<AcceptedPhone> acceptPatientPhone(Executor& db, std::string_view typed, int64_t exceptId) {
    auto e164 = normalisePhone(typed);
    if (!e164) return std::unexpected(e164.error());
    if (!e164->empty()) {
        std::vector<std::string> hashes;
        for (const std::string& form : storedPhoneForms(*e164)) hashes.push_back(HashField(form));
        hashes.resize(kForms, hashes.front());
        std::string holder;
        bool held = false;
        auto found = db.queryOne(
            "SELECT first_name, last_name FROM patients WHERE phone_hash IN (?, ?, ?, ?, ?) AND "
            "id != ? ORDER BY id LIMIT 1",
            [&](const Row& row) {
                held = true;
                holder = row.text(0);
                const std::string last = row.text(1);
                if (!holder.empty() && !last.empty()) holder += ' ';
                holder += last;
            },
            hashes[0], hashes[1], hashes[2], hashes[3], hashes[4], exceptId);
        if (!found) return std::unexpected(found.error());
        if (held)
            return fail("this phone number is already registered to " +
                        (holder.empty() ? std::string("another patient") : holder));
    }
    auto phone = protectPhone(*e164);
    if (!phone) return failWrap("encryption error", phone.error());
    AcceptedPhone accepted;
    static_cast<ProtectedPhone&>(accepted) = std::move(*phone);
    accepted.number = std::move(*e164);
    return accepted;
}

Result<PatientPage> PatientService::FindPatients(const PatientQuery& query) {
    const std::string_view order = query.sort.empty() || query.sort == "name" ? kByName
                                   : query.sort == "updated"                  ? kByUpdate
                                                                              : std::string_view();
    if (order.empty()) return fail(R"(unknown sort: use "name" or "updated")");
    if (std::ranges::find(kPatientPageSizes, query.page_size) == std::end(kPatientPageSizes))
        return fail("unknown page size: use 10, 25 or 50");
    auto db = serviceDB();
    if (!db) return std::unexpected(db.error());
    if (auto filled = fillSearchKeys(**db); !filled)
        return failWrap("failed to find patients", filled.error());

    // The filter and its values; a text that reads as a whole number is looked up by hash.
    std::string_view where;
    std::vector<std::string> texts;
    const std::string folded = searchFold(query.text);
    if (!folded.empty() && looksLikePhoneNumber(query.text)) {
        where = kByPhone;
        if (auto e164 = normalisePhone(query.text); e164 && !e164->empty())
            for (const std::string& form : storedPhoneForms(*e164))
                texts.push_back(HashField(form));
        // A number that cannot be a phone number finds no one: no hash is a single hex digit.
        if (texts.empty()) texts.emplace_back("-");
        texts.resize(kForms, texts.front());
    } else if (!folded.empty()) {
        where = kByWords;
        // Plain text, not patterns: "%" and "_" are found as themselves. An unused word is
        // the empty text, which every key holds.
        for (std::string& word : wordsOf(folded)) {
            if (texts.size() == kWords) break;
            texts.push_back(std::move(word));
        }
        texts.resize(kWords, "");
        // The masked phone as SearchPatients matches it, the text trimmed.
        std::string_view trimmed = query.text;
        while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
        texts.emplace_back(trimmed);
    }
    std::vector<SqlValue> values(texts.begin(), texts.end());

    PatientPage result;
    result.page_size = query.page_size;
    auto counted = (*db)->queryOneValues(std::string(kCount) + std::string(where), values,
                                         [&](const Row& row) { result.total = row.int64(0); });
    if (!counted) return failWrap("failed to find patients", counted.error());
    const int64_t pages =
        std::max<int64_t>(1, (result.total + query.page_size - 1) / query.page_size);
    result.page = std::clamp<int64_t>(query.page, 1, pages);
    if (result.total == 0) return result;

    values.push_back(query.page_size);
    values.push_back((result.page - 1) * query.page_size);
    const std::string limit = " LIMIT ?" + std::to_string(values.size() - 1) + " OFFSET ?" +
                              std::to_string(values.size());
    result.rows.reserve(static_cast<size_t>(query.page_size));
    bool tooLong = false;
    auto read = (*db)->queryValues(
        std::string(kColumns) + std::string(where) + std::string(order) + limit, values,
        [&](const Row& row) { tooLong = tooLong || !result.rows.append(row); });
    if (!read) return failWrap("failed to find patients", read.error());
    if (tooLong) return failWrap("failed to find patients", Error("the list is too long"));
    return result;
}

}  // namespace dosarin
