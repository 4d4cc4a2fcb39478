// The deletes kept for undoing: one process-wide list behind a mutex.
#include "core/undo_store.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace dosarin {
namespace {

struct Kept {
    int64_t token;
    UndoClock::time_point at;
    DeletedRows rows;
};

// New entries go at the end of kept, and every use of kept or lastToken holds the mutex. lastToken
// is raised before use, so the first token is 1 and 0 stays free for "nothing kept".
struct Store {
    std::mutex mutex;
    std::vector<Kept> kept;
    int64_t lastToken = 0;
};

Store& store() {
    static Store s;
    return s;
}

// Caller holds the mutex.
void dropOld(Store& s, UndoClock::time_point now) {
    std::erase_if(s.kept, [&](const Kept& k) { return now - k.at > kUndoKeep || now < k.at; });
}

// Doubles inner quotation marks, as SQL identifiers require: a"b becomes "a""b".
std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

}  // namespace

// The rows are read before the DELETE, with the same condition and values, as they could not be
// copied afterwards. The copy joins taken_ only once the DELETE has succeeded, so a failure leaves
// this object as it was; a condition that matches nothing returns 0 and adds nothing.
Result<int64_t> DeletedRows::takeValues(Executor& tx, std::string_view table,
                                        std::string_view where, std::span<const SqlValue> values) {
    Taken taken{std::string(table), {}, {}};
    std::string select = "SELECT * FROM ";
    select += table;
    select += " WHERE ";
    select += where;
    auto read = tx.queryValues(select, values, [&](const Row& row) {
        const int n = row.columnCount();
        if (taken.columns.empty())
            for (int c = 0; c < n; ++c) taken.columns.emplace_back(row.columnName(c));
        // This values is the copied row and hides the parameter inside the callback; the DELETE
        // below binds the parameter.
        auto& values = taken.rows.emplace_back();
        values.reserve(static_cast<size_t>(n));
        for (int c = 0; c < n; ++c) values.push_back(row.stored(c));
    });
    if (!read) return std::unexpected(read.error());
    std::string remove = "DELETE FROM ";
    remove += table;
    remove += " WHERE ";
    remove += where;
    auto removed = tx.execValues(remove, values);
    if (!removed) return std::unexpected(removed.error());
    const auto rows = static_cast<int64_t>(taken.rows.size());
    if (!taken.rows.empty()) taken_.push_back(std::move(taken));
    return rows;
}

bool DeletedRows::empty() const {
    return taken_.empty();
}

size_t DeletedRows::count(std::string_view table) const {
    size_t n = 0;
    for (const Taken& t : taken_)
        if (t.table == table) n += t.rows.size();
    return n;
}

std::vector<std::string> DeletedRows::texts(std::string_view table, std::string_view column) const {
    std::vector<std::string> out;
    for (const Taken& t : taken_) {
        if (t.table != table) continue;
        auto at = std::ranges::find(t.columns, column);
        if (at == t.columns.end()) continue;
        const auto c = static_cast<size_t>(at - t.columns.begin());
        for (const auto& row : t.rows) {
            // A value that is not text still adds an entry, so a set with this column gives one
            // per row.
            const auto* text = std::get_if<std::string>(&row[c]);
            out.push_back(text ? *text : std::string());
        }
    }
    return out;
}

// Tables and rows go back in the order they were taken. A failure stops with the earlier rows
// already inserted, so the caller must not commit then; the copy itself is unchanged and can be
// written again.
Result<> DeletedRows::restore(Executor& tx) const {
    for (const Taken& t : taken_) {
        // The column names come from the table itself, the values are bound.
        std::string insert = "INSERT INTO " + t.table + " (";
        std::string marks;
        for (size_t c = 0; c < t.columns.size(); ++c) {
            if (c > 0) {
                insert += ", ";
                marks += ", ";
            }
            insert += quoted(t.columns[c]);
            marks += '?';
        }
        // For columns id and name this gives INSERT INTO t ("id", "name") VALUES (?, ?), used for
        // each row of the set.
        insert += ") VALUES (" + marks + ")";
        std::vector<SqlValue> values;
        for (const auto& row : t.rows) {
            values.clear();
            for (const SqlStored& v : row) values.push_back(sqlValue(v));
            if (auto r = tx.execValues(insert, values); !r) return std::unexpected(r.error());
        }
    }
    return {};
}

int64_t keepForUndo(DeletedRows rows, UndoClock::time_point now) {
    if (rows.empty()) return 0;
    Store& s = store();
    std::lock_guard lock(s.mutex);
    dropOld(s, now);
    // Runs after dropOld, so that expired entries make room before a live one has to go.
    if (s.kept.size() >= kUndoMost) s.kept.erase(s.kept.begin());
    const int64_t token = ++s.lastToken;
    s.kept.push_back({token, now, std::move(rows)});
    return token;
}

Result<> undoDelete(Database& db, int64_t token,
                    const std::function<Result<>(Executor&, const DeletedRows&)>& check,
                    UndoClock::time_point now) {
    // Taken out of the list first, so two undos of one delete cannot both write it back; put
    // back if the writing fails, so it can be tried again.
    std::optional<Kept> kept;
    {
        Store& s = store();
        std::lock_guard lock(s.mutex);
        dropOld(s, now);
        auto at = std::ranges::find(s.kept, token, &Kept::token);
        if (at != s.kept.end()) {
            kept = std::move(*at);
            s.kept.erase(at);
        }
    }
    if (!kept) return fail("this delete can no longer be undone");
    // Runs without the mutex, so other deletes can be kept or undone while the database works, and
    // check may call into this store without locking twice.
    auto written = [&]() -> Result<> {
        auto tx = db.begin(true);
        if (!tx) return std::unexpected(tx.error());
        // A refusal comes back in check's own words, without the prefix the writing errors get,
        // and ends before the commit.
        if (check)
            if (auto r = check(*tx, kept->rows); !r) return r;
        if (auto r = kept->rows.restore(*tx); !r)
            return failWrap("failed to undo delete", r.error());
        if (auto r = tx->commit(); !r) return failWrap("failed to undo delete", r.error());
        return {};
    }();
    if (!written) {
        Store& s = store();
        std::lock_guard lock(s.mutex);
        // The entry keeps its token and its first time, so a retry works only until kUndoKeep
        // after the delete was kept.
        s.kept.push_back(std::move(*kept));
    }
    return written;
}

void forgetDeletedRows() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    // lastToken is not reset, so a token handed out earlier cannot match a later delete.
    s.kept.clear();
}

}  // namespace dosarin
