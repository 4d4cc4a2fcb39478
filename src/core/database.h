// The local store: one SQLite file (dosarin.db, WAL) in the data directory, opened once per
// process behind GetDB. One connection serves every thread: each statement holds the
// connection while it runs, a transaction holds it for its whole span, so writers inside
// this process never meet "database is locked". Inputs are always bound, never spliced
// into SQL.
//
// Reading rule: a result column that is a plain reference to a column declared DATE,
// DATETIME or TIMESTAMP is read back in RFC 3339 form (normalizeDateTime); expressions come
// back as stored.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dosarin {

// A bound input. Texts are views of the caller's arguments, which outlive the statement's
// run: they are bound without a copy.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

inline SqlValue sqlValue(std::nullptr_t) {
    return nullptr;
}
inline SqlValue sqlValue(bool v) {
    return int64_t{v ? 1 : 0};
}
inline SqlValue sqlValue(double v) {
    return v;
}
inline SqlValue sqlValue(std::string_view v) {
    return v;
}
inline SqlValue sqlValue(const std::string& v) {
    return std::string_view(v);
}
inline SqlValue sqlValue(const char* v) {
    return std::string_view(v);
}
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)SqlValue sqlValue(T v) {
    return static_cast<int64_t>(v);
}
template <class T>
SqlValue sqlValue(const std::optional<T>& v) {
    return v ? sqlValue(*v) : SqlValue(nullptr);
}

// A value as a column holds it, kept beyond its row (a blob is kept as its bytes in text).
using SqlStored = std::variant<std::nullptr_t, int64_t, double, std::string>;

inline SqlValue sqlValue(const SqlStored& v) {
    return std::visit(
        [](const auto& x) -> SqlValue {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>)
                return std::string_view(x);
            else
                return x;
        },
        v);
}

// One result row; valid only inside the row callback.
class Row {
  public:
    // dateTime[c] is nonzero where column c follows the reading rule (one flag per column).
    Row(sqlite3_stmt* stmt, const uint8_t* dateTime) : stmt_(stmt), dateTime_(dateTime) {}
    bool isNull(int column) const;
    int64_t int64(int column) const;
    double real(int column) const;
    bool boolean(int column) const { return int64(column) != 0; }
    // NULL reads as the empty text; date-time columns in RFC 3339 form.
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    // text(column) as a view: of the row's own text (valid until the next row), or of
    // scratch where the reading rule rewrites it.
    std::string_view textView(int column, std::string& scratch) const;
    // text(column) written into out, reusing its storage.
    void textInto(int column, std::string& out) const;
    // Appends text(column) to out, with no text of its own in between: a long list can keep
    // every row's texts in one buffer.
    void appendText(int column, std::string& out) const;
    // The row's shape and its values exactly as stored (no reading rule): what a copy of the
    // row needs to be written back unchanged.
    int columnCount() const;
    std::string_view columnName(int column) const;
    SqlStored stored(int column) const;

  private:
    sqlite3_stmt* stmt_;
    const uint8_t* dateTime_;
};

struct ExecResult {
    int64_t lastInsertId = 0;
    int64_t changes = 0;
};

using RowFn = std::function<void(const Row&)>;

class Database;

// Runs statements on a connection that the caller already holds.
class Executor {
  public:
    template <class... A>
    Result<ExecResult> exec(std::string_view sql, const A&... args) {
        const std::array<SqlValue, sizeof...(A)> values{sqlValue(args)...};
        return execValues(sql, values);
    }
    // Calls onRow for each row; the result set is closed on every way out.
    template <class... A>
    Result<> query(std::string_view sql, const RowFn& onRow, const A&... args) {
        const std::array<SqlValue, sizeof...(A)> values{sqlValue(args)...};
        return queryValues(sql, values, onRow);
    }
    // Reads the first row only; false when there is none.
    template <class... A>
    Result<bool> queryOne(std::string_view sql, const RowFn& onRow, const A&... args) {
        const std::array<SqlValue, sizeof...(A)> values{sqlValue(args)...};
        return queryOneValues(sql, values, onRow);
    }

    // A number that changes whenever the database file's content changes, through this
    // connection or any other; comparable only between readings taken inside transactions
    // after their first statement. Empty when unknown.
    std::optional<uint32_t> dataVersion();

    Result<ExecResult> execValues(std::string_view sql, std::span<const SqlValue> values);
    Result<> queryValues(std::string_view sql, std::span<const SqlValue> values,
                         const RowFn& onRow);
    Result<bool> queryOneValues(std::string_view sql, std::span<const SqlValue> values,
                                const RowFn& onRow);

  protected:
    explicit Executor(Database* db) : db_(db) {}
    virtual ~Executor() = default;
    virtual std::unique_lock<std::recursive_mutex> hold() = 0;
    Database* db_;

  private:
    // What every statement does first: hold the connection, prepare the SQL (or reuse it)
    // and bind the values; then step runs with the statement, which is reset on every way
    // out.
    template <class T, class Step>
    Result<T> withStatement(std::string_view sql, std::span<const SqlValue> values, Step step);
};

// A result set stepped by its reader, so that several can be read side by side (a merge of
// sorted lists). Made by a transaction, which holds the connection for the cursor's life;
// the statement is reset when the cursor goes. The bound texts must outlive the cursor, and
// cursors open at the same time need SQL texts of their own.
class Cursor {
  public:
    Cursor(Cursor&& other) noexcept;
    Cursor& operator=(Cursor&&) = delete;
    ~Cursor();
    // The next row (valid until the next call), or nullptr after the last one.
    Result<const Row*> next();

  private:
    friend class Transaction;
    Cursor(Database* db, sqlite3_stmt* stmt, std::vector<uint8_t>* dateTime)
        : db_(db), stmt_(stmt), dateTime_(dateTime), row_(stmt, nullptr) {}
    Database* db_;
    sqlite3_stmt* stmt_;
    std::vector<uint8_t>* dateTime_;
    Row row_;
    bool started_ = false, done_ = false;
};

// A transaction holds the connection from begin to commit; destroyed without commit, it
// rolls back.
class Transaction : public Executor {
  public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() override;
    Result<> commit();

    template <class... A>
    Result<Cursor> cursor(std::string_view sql, const A&... args) {
        const std::array<SqlValue, sizeof...(A)> values{sqlValue(args)...};
        return cursorValues(sql, values);
    }
    Result<Cursor> cursorValues(std::string_view sql, std::span<const SqlValue> values);

  private:
    friend class Database;
    Transaction(Database* db, std::unique_lock<std::recursive_mutex> lock);
    std::unique_lock<std::recursive_mutex> hold() override { return {}; }
    std::unique_lock<std::recursive_mutex> lock_;
    bool open_ = true;
};

class Database : public Executor {
  public:
    ~Database() override;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // "BEGIN IMMEDIATE" takes the write lock at once, so a check-then-insert inside cannot
    // race another process's writer.
    Result<Transaction> begin(bool immediate = false);
    // After close every statement fails with "sql: database is closed".
    void close();
    sqlite3* rawHandle() { return handle_; }

  private:
    friend class Executor;
    friend class Transaction;
    friend class Cursor;
    friend Result<std::unique_ptr<Database>> openDatabaseAt(const std::string& path);
    explicit Database(sqlite3* handle);
    std::unique_lock<std::recursive_mutex> hold() override { return std::unique_lock(mutex_); }
    // A statement prepared once per SQL text and kept for reuse, with its reading-rule flags
    // (refreshed on each run's first row, as a change of schema may recompile it).
    struct Statement {
        sqlite3_stmt* stmt = nullptr;
        std::vector<uint8_t> dateTime;
    };
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // The statement for this SQL text; caller holds the mutex.
    Result<Statement*> prepared(std::string_view sql);
    Error lastError() const;

    sqlite3* handle_;
    std::recursive_mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>>
        statements_;
};

// Opens (creating when missing) the database file at path; does not set WAL or the schema.
// The connection offers SQL one function of its own, fingerprint(a, b, ...): a 64-bit hash
// of the values with their types as a signed integer, so that a statement can tell whether
// a row's columns still read as they did earlier.
Result<std::unique_ptr<Database>> openDatabaseAt(const std::string& path);

// The shared handle, opened on the first call: key, WAL, tables, column additions and the
// phone-hash back-fill. A failed opening is remembered and returned for the rest of the run.
Result<Database*> GetDB();

// GetDB as the services use it: a failure reads "database error: <cause>" and is of the
// store (Busy when another process held its lock, else Storage, whatever the cause was).
inline Result<Database*> serviceDB() {
    auto db = GetDB();
    if (!db) {
        Error e = wrap("database error", db.error());
        if (e.kind != ErrorKind::Busy) e.kind = ErrorKind::Storage;
        return std::unexpected(std::move(e));
    }
    return db;
}

// Closes the shared handle if one was ever created (also after a failed opening).
void CloseDB();

// Lets a test open a fresh data directory in the same process.
void resetDBForTesting();

// Schema (schema.cpp).
// The CREATE TABLE statements, in creation order.
std::span<const std::string_view> createTableStatements();
Result<> createTables(Database& db);
void backfillPhoneHashes(Database& db);

}  // namespace dosarin
