#pragma once
// A thin SQLite wrapper: every statement is prepared and its values bound, never spliced in.
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace devserver {

using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct SqlRow {
    std::vector<SqlValue> values;
    const SqlValue& operator[](std::size_t i) const { return values.at(i); }
};

struct SqlResult {
    std::vector<std::string> columns;
    std::vector<SqlRow> rows;
    int index_of(const std::string& column) const;
};

// Thrown for a failed statement; `constraint` tells a unique or check failure apart.
struct SqlError : std::runtime_error {
    int code;
    SqlError(int c, const std::string& what) : std::runtime_error(what), code(c) {}
    bool constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }
};

class Db {
public:
    explicit Db(const std::string& file);  // ":memory:" for a database in memory
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec_script(const std::string& sql);
    SqlResult query(const std::string& sql, const std::vector<SqlValue>& params = {});
    std::int64_t run(const std::string& sql, const std::vector<SqlValue>& params = {});  // changes

    std::int64_t last_rowid() const { return sqlite3_last_insert_rowid(db_); }
    void begin() { exec_script("BEGIN IMMEDIATE"); }
    void commit() { exec_script("COMMIT"); }
    void rollback() noexcept;

private:
    sqlite3* db_ = nullptr;
};

// Rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Db& db) : db_(db) { db_.begin(); }
    ~Transaction() { if (!done_) db_.rollback(); }
    void commit() { db_.commit(); done_ = true; }

private:
    Db& db_;
    bool done_ = false;
};

std::string text_of(const SqlValue& v);  // "" for null
std::int64_t int_of(const SqlValue& v);  // 0 for null
bool is_null(const SqlValue& v);

}  // namespace devserver
