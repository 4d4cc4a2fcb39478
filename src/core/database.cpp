#include "core/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/field_protection.h"
#include "core/time_text.h"

namespace dosarin {
namespace {

constexpr std::string_view kClosed = "sql: database is closed";
constexpr int kBusyTimeoutMs = 5000;

// A failure because another process held the file's lock passes with that process.
bool causedByLock(const Error& e) {
    return e.message.ends_with(sqlite3_errstr(SQLITE_BUSY)) ||
           e.message.ends_with(sqlite3_errstr(SQLITE_LOCKED));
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

int bindAll(sqlite3_stmt* stmt, const std::vector<SqlValue>& values) {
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
            const std::string& s = std::get<std::string>(v);
            rc =
                sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return rc;
        ++index;
    }
    return SQLITE_OK;
}

}  // namespace

// ---- Row

bool Row::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Row::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Row::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string Row::text(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL) return {};
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    std::string value(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    if (type == SQLITE_TEXT && isDateTimeDecl(sqlite3_column_decltype(stmt_, column)))
        return normalizeDateTime(value);
    return value;
}

std::optional<std::string> Row::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

// ---- Executor

template <class T, class Step>
Result<T> Executor::withStatement(std::string_view sql, const std::vector<SqlValue>& values,
                                  Step step) {
    auto lock = hold();
    if (db_->handle_ == nullptr) return fail(std::string(kClosed));
    auto stmt = db_->prepared(sql);
    if (!stmt) return std::unexpected(stmt.error());
    StatementReset reset{*stmt};
    if (bindAll(*stmt, values) != SQLITE_OK) return std::unexpected(db_->lastError());
    return step(*stmt);
}

Result<ExecResult> Executor::execValues(std::string_view sql, const std::vector<SqlValue>& values) {
    return withStatement<ExecResult>(sql, values, [&](sqlite3_stmt* stmt) -> Result<ExecResult> {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return std::unexpected(db_->lastError());
        return ExecResult{sqlite3_last_insert_rowid(db_->handle_), sqlite3_changes64(db_->handle_)};
    });
}

Result<> Executor::queryValues(std::string_view sql, const std::vector<SqlValue>& values,
                               const RowFn& onRow) {
    return withStatement<void>(sql, values, [&](sqlite3_stmt* stmt) -> Result<> {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) onRow(Row(stmt));
        if (rc != SQLITE_DONE) return std::unexpected(db_->lastError());
        return {};
    });
}

Result<bool> Executor::queryOneValues(std::string_view sql, const std::vector<SqlValue>& values,
                                      const RowFn& onRow) {
    return withStatement<bool>(sql, values, [&](sqlite3_stmt* stmt) -> Result<bool> {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            onRow(Row(stmt));
            return true;
        }
        if (rc != SQLITE_DONE) return std::unexpected(db_->lastError());
        return false;
    });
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

Result<> Transaction::commit() {
    if (!open_) return fail("sql: transaction has already been committed or rolled back");
    if (db_->handle_ == nullptr) return fail(std::string(kClosed));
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
    return Error(sqlite3_errmsg(handle_));
}

Result<sqlite3_stmt*> Database::prepared(std::string_view sql) {
    std::string key(sql);
    if (auto it = statements_.find(key); it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(handle_, key.data(), static_cast<int>(key.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(lastError());
    }
    statements_.emplace(std::move(key), stmt);
    return stmt;
}

Result<Transaction> Database::begin(bool immediate) {
    std::unique_lock lock(mutex_);
    if (handle_ == nullptr) return fail(std::string(kClosed));
    if (sqlite3_exec(handle_, immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        return std::unexpected(lastError());
    return Transaction(this, std::move(lock));
}

void Database::close() {
    std::lock_guard lock(mutex_);
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    if (handle_ != nullptr) {
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
    }
}

Result<std::unique_ptr<Database>> openDatabaseAt(const std::string& path) {
    // The file holds the patients' records: owner only, also when it already exists (SQLite
    // gives its -wal and -shm files the same mode).
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
        ::close(fd);
    }
    sqlite3* handle = nullptr;
    // Every use of the connection holds Database's own mutex, so SQLite's per-call locking
    // is switched off: it cost a lock pair for every column read.
    int rc =
        sqlite3_open_v2(path.c_str(), &handle,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        sqlite3_close_v2(handle);
        return std::unexpected(e);
    }
    // Another process (a second start, a backup tool) may hold the file's lock for a
    // moment: wait for it rather than fail at once.
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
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
                }
            }
        }
    }
    if (s.error) {
        Error e = *s.error;
        // A failure for another process's lock is not remembered: the next caller tries
        // again. Any other failure stays for the rest of the run.
        if (causedByLock(e)) {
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
