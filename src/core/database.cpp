#include "core/database.h"

#include <sqlite3.h>
#include <strings.h>

#include "core/config.h"
#include "core/field_protection.h"
#include "core/files.h"
#include "core/name_keys.h"
#include "core/time_text.h"

namespace dosarin {
namespace {

constexpr std::string_view kClosed = "sql: database is closed";

// SQLite's memory statistics are switched off before anything starts it (static
// initialisation runs before main and its threads): nothing reads them, and keeping them
// took a global lock on every allocation SQLite made.
[[maybe_unused]] const int kMemoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
constexpr int kBusyTimeoutMs = 5000;

// SQLite's result code as an error's kind: another process's lock, or anything else of
// the store.
ErrorKind kindOf(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? ErrorKind::Busy
                                                              : ErrorKind::Storage;
}

bool isDateTimeDecl(const char* decl) {
    return decl != nullptr && (strcasecmp(decl, "DATE") == 0 || strcasecmp(decl, "DATETIME") == 0 ||
                               strcasecmp(decl, "TIMESTAMP") == 0);
}

// Resets a cached statement on every way out so its result set is closed.
struct StatementReset {
    sqlite3_stmt* stmt;
    ~StatementReset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

int bindAll(sqlite3_stmt* stmt, std::span<const SqlValue> values) {
    int index = 1;
    for (const SqlValue& v : values) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(v)) {
            rc = sqlite3_bind_null(stmt, index);
        } else if (const auto* i = std::get_if<int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt, index, *i);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, index, *d);
        } else {
            // The text outlives the binding: StatementReset clears it before the call returns.
            std::string_view s = std::get<std::string_view>(v);
            rc = sqlite3_bind_text64(stmt, index, s.empty() ? "" : s.data(), s.size(),
                                     SQLITE_STATIC, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return rc;
        ++index;
    }
    return SQLITE_OK;
}

// FNV-1a, continued from h over the bytes given.
uint64_t fnv1a(uint64_t h, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ULL;
    }
    return h;
}

// fingerprint(a, b, ...): FNV-1a over each value's type, and its length and bytes (numbers
// in their binary form), as a signed 64-bit integer. The types count, so NULL, '' and 0 all
// differ, and the lengths keep ('ab', 'c') apart from ('a', 'bc').
void fingerprintFunction(sqlite3_context* ctx, int count, sqlite3_value** args) {
    uint64_t h = 14695981039346656037ULL;
    for (int i = 0; i < count; ++i) {
        const auto type = static_cast<unsigned char>(sqlite3_value_type(args[i]));
        h = fnv1a(h, &type, 1);
        if (type == SQLITE_INTEGER) {
            const sqlite3_int64 v = sqlite3_value_int64(args[i]);
            h = fnv1a(h, &v, sizeof v);
        } else if (type == SQLITE_FLOAT) {
            const double v = sqlite3_value_double(args[i]);
            h = fnv1a(h, &v, sizeof v);
        } else if (type != SQLITE_NULL) {
            const void* data = type == SQLITE_BLOB
                                   ? sqlite3_value_blob(args[i])
                                   : static_cast<const void*>(sqlite3_value_text(args[i]));
            const auto size = static_cast<uint64_t>(sqlite3_value_bytes(args[i]));
            h = fnv1a(h, &size, sizeof size);
            h = fnv1a(h, data, static_cast<size_t>(size));
        }
    }
    sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(h));
}

std::string_view textArgument(sqlite3_value* value) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text ? std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(value)))
                : std::string_view();
}

void resultText(sqlite3_context* ctx, const std::string& text) {
    sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// name_sort_key(first, last) and name_fold(text): the patient list's name keys
// (core/name_keys.h), so that one statement writes the keys of many rows.
void nameSortKeyFunction(sqlite3_context* ctx, int, sqlite3_value** args) {
    resultText(ctx, patientSortKey(textArgument(args[0]), textArgument(args[1])));
}

void nameFoldFunction(sqlite3_context* ctx, int, sqlite3_value** args) {
    resultText(ctx, searchFold(textArgument(args[0])));
}

}  // namespace

// ---- Row

bool Row::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Row::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

int Row::columnCount() const {
    return sqlite3_column_count(stmt_);
}

std::string_view Row::columnName(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? std::string_view(name) : std::string_view();
}

SqlStored Row::stored(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_NULL:
            return nullptr;
        case SQLITE_INTEGER:
            return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt_, column);
        default: {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
            const int size = sqlite3_column_bytes(stmt_, column);
            return bytes ? std::string(bytes, static_cast<size_t>(size)) : std::string();
        }
    }
}

double Row::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string Row::text(int column) const {
    std::string out;
    appendText(column, out);
    return out;
}

std::string_view Row::textView(int column, std::string& scratch) const {
    if (dateTime_[column] != 0) {
        scratch = text(column);
        return scratch;
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (data == nullptr) return {};
    return {data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

void Row::textInto(int column, std::string& out) const {
    out.clear();
    appendText(column, out);
}

void Row::appendText(int column, std::string& out) const {
    // Only a date-time column asks for the type, before the text, which may convert the
    // value; the others read NULL as no text at all.
    const bool dateTime =
        dateTime_[column] != 0 && sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (data == nullptr) return;
    const std::string_view value(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    if (dateTime)
        appendNormalizedDateTime(out, value);
    else
        out.append(value);
}

std::optional<std::string> Row::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

// ---- Executor

namespace {

// The reading rule's flags of a statement about to hand out its first row. Taken per run
// rather than per row: the declared types cannot change while the statement runs.
const uint8_t* readingRule(sqlite3_stmt* stmt, std::vector<uint8_t>& flags) {
    const int columns = sqlite3_column_count(stmt);
    flags.resize(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c)
        flags[static_cast<size_t>(c)] = isDateTimeDecl(sqlite3_column_decltype(stmt, c)) ? 1 : 0;
    return flags.data();
}

}  // namespace

std::optional<uint32_t> Executor::dataVersion() {
    auto lock = hold();
    if (db_->handle_ == nullptr) return std::nullopt;
    unsigned int version = 0;
    if (sqlite3_file_control(db_->handle_, "main", SQLITE_FCNTL_DATA_VERSION, &version) !=
        SQLITE_OK)
        return std::nullopt;
    return version;
}

template <class T, class Step>
Result<T> Executor::withStatement(std::string_view sql, std::span<const SqlValue> values,
                                  Step step) {
    auto lock = hold();
    if (db_->handle_ == nullptr) return fail(std::string(kClosed), ErrorKind::Storage);
    auto statement = db_->prepared(sql);
    if (!statement) return std::unexpected(statement.error());
    Database::Statement& s = **statement;
    StatementReset reset{s.stmt};
    if (bindAll(s.stmt, values) != SQLITE_OK) return std::unexpected(db_->lastError());
    return step(s);
}

Result<ExecResult> Executor::execValues(std::string_view sql, std::span<const SqlValue> values) {
    return withStatement<
        ExecResult>(sql, values, [&](Database::Statement& s) -> Result<ExecResult> {
        sqlite3_stmt* stmt = s.stmt;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return std::unexpected(db_->lastError());
        return ExecResult{sqlite3_last_insert_rowid(db_->handle_), sqlite3_changes64(db_->handle_)};
    });
}

Result<> Executor::queryValues(std::string_view sql, std::span<const SqlValue> values,
                               const RowFn& onRow) {
    return withStatement<void>(sql, values, [&](Database::Statement& s) -> Result<> {
        sqlite3_stmt* stmt = s.stmt;
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const Row row(stmt, readingRule(stmt, s.dateTime));
            do {
                onRow(row);
            } while ((rc = sqlite3_step(stmt)) == SQLITE_ROW);
        }
        if (rc != SQLITE_DONE) return std::unexpected(db_->lastError());
        return {};
    });
}

Result<bool> Executor::queryOneValues(std::string_view sql, std::span<const SqlValue> values,
                                      const RowFn& onRow) {
    return withStatement<bool>(sql, values, [&](Database::Statement& s) -> Result<bool> {
        sqlite3_stmt* stmt = s.stmt;
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            onRow(Row(stmt, readingRule(stmt, s.dateTime)));
            return true;
        }
        if (rc != SQLITE_DONE) return std::unexpected(db_->lastError());
        return false;
    });
}

// ---- Cursor

Cursor::Cursor(Cursor&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      dateTime_(other.dateTime_),
      row_(other.row_),
      started_(other.started_),
      done_(other.done_) {
    other.stmt_ = nullptr;
}

Cursor::~Cursor() {
    if (stmt_ != nullptr) StatementReset reset{stmt_};
}

Result<const Row*> Cursor::next() {
    if (done_ || stmt_ == nullptr) return nullptr;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        if (!started_) {
            started_ = true;
            row_ = Row(stmt_, readingRule(stmt_, *dateTime_));
        }
        return &row_;
    }
    done_ = true;
    if (rc != SQLITE_DONE) return std::unexpected(db_->lastError());
    return nullptr;
}

// ---- Transaction

Transaction::Transaction(Database* db, std::unique_lock<std::recursive_mutex> lock)
    : Executor(db), lock_(std::move(lock)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : Executor(other.db_), lock_(std::move(other.lock_)), open_(other.open_) {
    other.open_ = false;
}

Transaction::~Transaction() {
    if (open_ && db_->handle_ != nullptr)
        sqlite3_exec(db_->handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<Cursor> Transaction::cursorValues(std::string_view sql, std::span<const SqlValue> values) {
    if (!open_)
        return fail("sql: transaction has already been committed or rolled back",
                    ErrorKind::Storage);
    if (db_->handle_ == nullptr) return fail(std::string(kClosed), ErrorKind::Storage);
    auto statement = db_->prepared(sql);
    if (!statement) return std::unexpected(statement.error());
    Database::Statement& st = **statement;
    Cursor cursor(db_, st.stmt, &st.dateTime);
    if (bindAll(st.stmt, values) != SQLITE_OK) return std::unexpected(db_->lastError());
    return cursor;
}

Result<> Transaction::commit() {
    if (!open_)
        return fail("sql: transaction has already been committed or rolled back",
                    ErrorKind::Storage);
    if (db_->handle_ == nullptr) return fail(std::string(kClosed), ErrorKind::Storage);
    if (sqlite3_exec(db_->handle_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Error e = db_->lastError();
        return std::unexpected(e);  // the destructor rolls back
    }
    open_ = false;
    return {};
}

// ---- Database

Database::Database(sqlite3* handle) : Executor(this), handle_(handle) {}

Database::~Database() {
    close();
}

Error Database::lastError() const {
    return Error(sqlite3_errmsg(handle_), kindOf(sqlite3_extended_errcode(handle_)));
}

Result<Database::Statement*> Database::prepared(std::string_view sql) {
    if (auto it = statements_.find(sql); it != statements_.end()) return it->second.get();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(lastError());
    }
    auto statement = std::make_unique<Statement>();
    statement->stmt = stmt;
    Statement* out = statement.get();
    statements_.emplace(std::string(sql), std::move(statement));
    return out;
}

Result<Transaction> Database::begin(bool immediate) {
    std::unique_lock lock(mutex_);
    if (handle_ == nullptr) return fail(std::string(kClosed), ErrorKind::Storage);
    if (sqlite3_exec(handle_, immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        return std::unexpected(lastError());
    return Transaction(this, std::move(lock));
}

void Database::close() {
    std::lock_guard lock(mutex_);
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement->stmt);
    statements_.clear();
    if (handle_ != nullptr) {
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
    }
}

Result<std::unique_ptr<Database>> openDatabaseAt(const std::string& path) {
    // The file holds the patients' records: owner only, also when it already exists (SQLite
    // gives its -wal and -shm files the same mode).
    files::makePrivateFile(path);
    sqlite3* handle = nullptr;
    // Every use of the connection holds Database's own mutex, so SQLite's per-call locking
    // is switched off: it cost a lock pair for every column read.
    int rc =
        sqlite3_open_v2(path.c_str(), &handle,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc), kindOf(rc));
        sqlite3_close_v2(handle);
        return std::unexpected(e);
    }
    // Another process (a second start, a backup tool) may hold the file's lock for a
    // moment: wait for it rather than fail at once.
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    sqlite3_create_function_v2(handle, "fingerprint", -1,
                               SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               fingerprintFunction, nullptr, nullptr, nullptr);
    // This program's own statements only: the schema never names them (other programs open
    // the store too), and SQLITE_DIRECTONLY keeps them out of triggers and views.
    constexpr int kNameKeyFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
    sqlite3_create_function_v2(handle, "name_sort_key", 2, kNameKeyFlags, nullptr,
                               nameSortKeyFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(handle, "name_fold", 1, kNameKeyFlags, nullptr, nameFoldFunction,
                               nullptr, nullptr, nullptr);
    return std::unique_ptr<Database>(new Database(handle));
}

// ---- The shared handle

namespace {

struct Shared {
    std::mutex mutex;
    bool opened = false;
    std::unique_ptr<Database> db;
    std::optional<Error> error;
};

// Never destroyed: a thread still running when the process exits (a call, an automatic
// look) may hold the handle while static objects go.
Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}

}  // namespace

Result<Database*> GetDB() {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);  // concurrent first callers wait for the opening
    if (!s.opened) {
        s.opened = true;
        const std::string dir = getAppDataDir();
        auto key = loadOrCreateKey(dir);
        if (!key) {
            s.error = wrap("failed to initialize encryption key", key.error());
        } else {
            setFieldKey(*key);
            auto db = openDatabaseAt(dir + "/dosarin.db");
            if (!db) {
                s.error = wrap("failed to set WAL mode", db.error());
            } else {
                s.db = std::move(*db);
                if (auto wal = s.db->exec("PRAGMA journal_mode=WAL"); !wal) {
                    s.error = wrap("failed to set WAL mode", wal.error());
                } else if (auto tables = createTables(*s.db); !tables) {
                    s.error = tables.error();
                } else {
                    // The page cache holds up to 16 MiB instead of SQLite's 2 MiB: beyond
                    // some 10,000 patients the phone-hash index alone outgrows 2 MiB, and
                    // every import or registration then reads its pages back from the file.
                    // Set last: like any statement it waits for another process's lock.
                    (void)s.db->exec("PRAGMA cache_size = -16384");
                }
            }
        }
    }
    if (s.error) {
        Error e = *s.error;
        // A failure for another process's lock is not remembered: the next caller tries
        // again. Any other failure stays for the rest of the run.
        if (e.kind == ErrorKind::Busy) {
            s.db.reset();
            s.error.reset();
            s.opened = false;
        }
        return std::unexpected(e);
    }
    return s.db.get();
}

void CloseDB() {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    if (s.db) s.db->close();
}

void resetDBForTesting() {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    s.db.reset();
    s.error.reset();
    s.opened = false;
}

}  // namespace dosarin
