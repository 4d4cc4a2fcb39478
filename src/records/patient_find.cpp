// The patient list's finder: a page of patients found by name, caregiver or phone, sorted by
// name or by latest change, with their number; and the one door a patient's own phone goes
// through on its way into the table (normalised, then checked against every other patient).
//
// Names are sorted and searched by keys kept beside them (core/name_keys.h): sort_key and
// caregiver_key. The writers of many rows (the sign-in import) and registration write them
// with the names. A row written without them (by an older version, or a change of name,
// which a trigger answers by emptying both) has none, and the finder fills the missing keys
// before it reads: one seek on the name index when none is missing.
//
// Words of three letters or more are first looked up in the text index patients_search (every
// three letters of the keys and the masked phone, kept by triggers in core/schema.cpp), which
// names the rows that can match; the same test as without it then decides, so the index only
// spares reading the rows that cannot.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/name_keys.h"
#include "core/phone.h"
#include "core/utf8.h"
#include "records/patient.h"

namespace dosarin {
namespace {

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

// Fills the keys of rows that have none; one index seek otherwise.
Result<> fillSearchKeys(Database& db) {
    auto missing = nameKeysMissing(db);
    if (!missing) return std::unexpected(missing.error());
    if (!*missing) return {};
    auto tx = db.begin(true);
    if (!tx) return std::unexpected(tx.error());
    if (auto filled = fillNameKeys(*tx, std::numeric_limits<size_t>::max()); !filled)
        return std::unexpected(filled.error());
    return tx->commit();
}

constexpr std::string_view kColumns =
    "SELECT id, first_name, last_name, phone, address, date_of_birth, pharmacy_id, created_at, "
    "updated_at FROM patients";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM patients";
// Six words at most take part; a seventh and more are left out (the list can only grow).
constexpr size_t kWords = 6;
// A word found in more rows than this is matched by reading every row: past it, going
// through the text index costs more than reading the rows in name order.
constexpr int64_t kIndexedRowsMost = 8000;

// A patient is found when every word is in their name key, or every word in their caregiver's
// key, or the text as typed is in their masked phone: ?1..?n the words, ?n+1 the text. With
// the text index, ?n+2 is its query, which finds at least every such patient.
std::string wordFilter(size_t words, bool indexed) {
    std::string sql = " WHERE ";
    if (indexed)
        sql += "id IN (SELECT rowid FROM patients_search WHERE patients_search MATCH ?" +
               std::to_string(words + 2) + ") AND (";
    for (std::string_view key : {"sort_key", "caregiver_key"}) {
        sql += '(';
        for (size_t i = 1; i <= words; ++i) {
            if (i > 1) sql += " AND ";
            sql += "instr(" + std::string(key) + ", ?" + std::to_string(i) + ")";
        }
        sql += ") OR ";
    }
    sql += "instr(phone, ?" + std::to_string(words + 1) + ")";
    if (indexed) sql += ')';
    return sql;
}

size_t codePoints(std::string_view text) {
    return static_cast<size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A quoted phrase of the text index's query language.
std::string phrase(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// The text index's query for these words, or nothing where the index would not help: no word
// of three letters (the index knows every three letters, nothing shorter), a text it cannot
// take, or a word so common that reading the rows is quicker.
std::optional<std::string> indexQuery(Executor& db, const std::vector<std::string>& words,
                                      std::string_view typed) {
    if (typed.find('\0') != std::string_view::npos) return std::nullopt;
    for (size_t i = 0; i < typed.size();) {
        const size_t length = utf8SequenceLength(typed, i);
        if (length == 0) return std::nullopt;
        i += length;
    }
    std::vector<std::string_view> longWords;
    for (const std::string& word : words)
        if (codePoints(word) >= 3) longWords.push_back(word);
    if (longWords.empty()) return std::nullopt;
    // The rows holding a word are at most those holding any three letters of it. Asking costs
    // a read of those rows' list, so at most three of a word's are asked about (its first,
    // middle and last), and none once one is rare enough. The index folds letter case beyond
    // ASCII its own way, so only ASCII threes are asked about.
    bool rare = false, asked = false;
    for (std::string_view word : longWords) {
        const size_t last = word.size() - 3;
        for (size_t i : {size_t{0}, last / 2, last}) {
            if (rare) break;
            const std::string_view three = word.substr(i, 3);
            if (std::ranges::any_of(three, [](char c) { return (c & 0x80) != 0; })) continue;
            int64_t rows = 0;
            auto read = db.queryOne(
                "SELECT doc FROM patients_search_terms WHERE term = ?",
                [&](const Row& row) { rows = row.int64(0); }, three);
            if (!read) return std::nullopt;
            asked = true;
            rare = rows <= kIndexedRowsMost;
        }
    }
    // Letters beyond ASCII alone go through the index unasked.
    if (asked && !rare) return std::nullopt;
    std::string query;
    for (std::string_view key : {"sort_key", "caregiver_key"}) {
        query += '(';
        for (size_t i = 0; i < longWords.size(); ++i)
            query += (i ? " AND " : "") + std::string(key) + " : " + phrase(longWords[i]);
        query += ") OR ";
    }
    return query + "phone : " + phrase(typed);
}

constexpr size_t kForms = 5;
constexpr std::string_view kByPhone = " WHERE phone_hash IN (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kByName = " ORDER BY sort_key, id";
constexpr std::string_view kByUpdate = " ORDER BY updated_at DESC, id DESC";

}  // namespace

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
                            (holder.empty() ? std::string("another patient") : holder),
                        ErrorKind::AlreadyExists);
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
    std::string wordWhere;
    // Words shorter than three letters alone match many rows, in every part of the list.
    bool shortWords = false;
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
        // Plain text, not patterns: "%" and "_" are found as themselves.
        for (std::string& word : wordsOf(folded)) {
            if (texts.size() == kWords) break;
            texts.push_back(std::move(word));
        }
        // The masked phone as SearchPatients matches it, the text trimmed.
        std::string_view trimmed = query.text;
        while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
        auto indexed = indexQuery(**db, texts, trimmed);
        shortWords =
            std::ranges::none_of(texts, [](const std::string& w) { return codePoints(w) >= 3; });
        wordWhere = wordFilter(texts.size(), indexed.has_value());
        where = wordWhere;
        texts.emplace_back(trimmed);
        if (indexed) texts.push_back(std::move(*indexed));
    }
    std::vector<SqlValue> values(texts.begin(), texts.end());

    PatientPage result;
    result.page_size = query.page_size;
    const auto pageOf = [&] {
        const int64_t pages =
            std::max<int64_t>(1, (result.total + query.page_size - 1) / query.page_size);
        result.page = std::clamp<int64_t>(query.page, 1, pages);
    };
    result.rows.reserve(static_cast<size_t>(query.page_size));
    bool tooLong = false;
    const auto append = [&](const Row& row) { tooLong = tooLong || !result.rows.append(row); };

    // A search in name order whose rows may be few and far between reads the matching rows'
    // ids once, in order (the name index holds what the filter reads), and counts them; the
    // page's rows are then read by id. Otherwise the count, then the page (which ends early).
    if (!where.empty() && order == kByName && !shortWords) {
        std::vector<int64_t> ids;
        auto found = (*db)->queryValues(
            "SELECT id FROM patients" + std::string(where) + std::string(kByName), values,
            [&](const Row& row) { ids.push_back(row.int64(0)); });
        if (!found) return failWrap("failed to find patients", found.error());
        result.total = static_cast<int64_t>(ids.size());
        pageOf();
        const auto first = static_cast<size_t>((result.page - 1) * query.page_size);
        for (size_t i = first; i < ids.size() && i < first + static_cast<size_t>(query.page_size);
             ++i) {
            auto read = (*db)->queryOne(std::string(kColumns) + " WHERE id = ?", append, ids[i]);
            if (!read) return failWrap("failed to find patients", read.error());
        }
        if (tooLong) return failWrap("failed to find patients", Error("the list is too long"));
        return result;
    }

    auto counted = (*db)->queryOneValues(std::string(kCount) + std::string(where), values,
                                         [&](const Row& row) { result.total = row.int64(0); });
    if (!counted) return failWrap("failed to find patients", counted.error());
    pageOf();
    if (result.total == 0) return result;

    values.push_back(query.page_size);
    values.push_back((result.page - 1) * query.page_size);
    const std::string limit = " LIMIT ?" + std::to_string(values.size() - 1) + " OFFSET ?" +
                              std::to_string(values.size());
    auto read = (*db)->queryValues(
        std::string(kColumns) + std::string(where) + std::string(order) + limit, values, append);
    if (!read) return failWrap("failed to find patients", read.error());
    if (tooLong) return failWrap("failed to find patients", Error("the list is too long"));
    return result;
}

}  // namespace dosarin
