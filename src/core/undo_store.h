// Deletes that can be undone. A delete copies every row it removes (all columns, as stored)
// before removing it, and the copy is kept in this process for a short while under a token;
// undoing writes the same rows back with the same ids. Nothing of it reaches the file, so a
// deleted record does not linger on disk, and a copy dies with the process.
//
// The upload: a delete is not sent to the cloud service (it keeps what it had), and a
// restored row keeps its synced_at, so a row that had been uploaded is not sent again and
// one still waiting goes with the next run as before. An upload that read a row before its
// delete marks the restored row as uploaded only if it still reads exactly as sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/error.h"

namespace dosarin {

// The rows one delete removed, table by table in the order taken.
class DeletedRows {
  public:
    // Copies the rows of `table` that `where` selects, then deletes them, through tx. Both
    // are the caller's own SQL text, never input; the values are bound.
    template <class... A>
    Result<int64_t> take(Executor& tx, std::string_view table, std::string_view where,
                         const A&... args) {
        const std::array<SqlValue, sizeof...(A)> values{sqlValue(args)...};
        return takeValues(tx, table, where, values);
    }
    Result<int64_t> takeValues(Executor& tx, std::string_view table, std::string_view where,
                               std::span<const SqlValue> values);

    bool empty() const;
    // The rows taken from one table.
    size_t count(std::string_view table) const;
    // One column's text of every row taken from table (empty texts for other values).
    std::vector<std::string> texts(std::string_view table, std::string_view column) const;
    // Writes every row back through tx, as it was.
    Result<> restore(Executor& tx) const;

  private:
    struct Taken {
        std::string table;
        std::vector<std::string> columns;
        std::vector<std::vector<SqlStored>> rows;
    };
    std::vector<Taken> taken_;
};

using UndoClock = std::chrono::steady_clock;

// How long a delete can be undone (the page offers it for 10 s; the rest is for a slow
// answer), and how many deletes are held at most (the oldest go first).
inline constexpr std::chrono::seconds kUndoKeep{60};
inline constexpr size_t kUndoMost = 50;

// Keeps the rows for undoing and returns their token (above 0); an empty delete keeps
// nothing and returns 0.
int64_t keepForUndo(DeletedRows rows, UndoClock::time_point now = UndoClock::now());

// Writes a kept delete back in one transaction and forgets it. check, when given, runs in
// the transaction first and may refuse. A token unknown or kept too long fails with "this
// delete can no longer be undone".
Result<> undoDelete(Database& db, int64_t token,
                    const std::function<Result<>(Executor&, const DeletedRows&)>& check = {},
                    UndoClock::time_point now = UndoClock::now());

// Forgets every kept delete: the local records were removed or another account signed in.
void forgetDeletedRows();

}  // namespace dosarin
