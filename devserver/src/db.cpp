#include "db.hpp"

namespace devserver {

int SqlResult::index_of(const std::string& column) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == column) return static_cast<int>(i);
    return -1;
}

Db::Db(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqlError(SQLITE_CANTOPEN, "cannot open database " + file + ": " + msg);
    }
    sqlite3_busy_timeout(db_, 5000);
    exec_script("PRAGMA foreign_keys = ON");
    if (file != ":memory:") exec_script("PRAGMA journal_mode = WAL");
}

Db::~Db() { sqlite3_close(db_); }

void Db::exec_script(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw SqlError(sqlite3_extended_errcode(db_), msg);
    }
}

void Db::rollback() noexcept {
    char* err = nullptr;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &err);
    sqlite3_free(err);
}

namespace {
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

void prepare_and_bind(sqlite3* db, Stmt& st, const std::string& sql, const std::vector<SqlValue>& params) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st.s, nullptr) != SQLITE_OK)
        throw SqlError(sqlite3_extended_errcode(db), std::string(sqlite3_errmsg(db)) + " in: " + sql);
    for (std::size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i + 1);
        const SqlValue& v = params[i];
        int rc;
        if (std::holds_alternative<std::monostate>(v)) rc = sqlite3_bind_null(st.s, idx);
        else if (auto p = std::get_if<std::int64_t>(&v)) rc = sqlite3_bind_int64(st.s, idx, *p);
        else if (auto d = std::get_if<double>(&v)) rc = sqlite3_bind_double(st.s, idx, *d);
        else {
            const auto& t = std::get<std::string>(v);
            rc = sqlite3_bind_text(st.s, idx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) throw SqlError(rc, "bind failed");
    }
}
}  // namespace

SqlResult Db::query(const std::string& sql, const std::vector<SqlValue>& params) {
    Stmt st;
    prepare_and_bind(db_, st, sql, params);
    SqlResult out;
    int n = sqlite3_column_count(st.s);
    for (int i = 0; i < n; ++i) out.columns.emplace_back(sqlite3_column_name(st.s, i));
    for (;;) {
        int rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw SqlError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
        SqlRow row;
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(st.s, i)) {
                case SQLITE_NULL: row.values.emplace_back(std::monostate{}); break;
                case SQLITE_INTEGER: row.values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st.s, i))); break;
                case SQLITE_FLOAT: row.values.emplace_back(sqlite3_column_double(st.s, i)); break;
                default: {
                    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st.s, i));
                    row.values.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(st.s, i)));
                }
            }
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

std::int64_t Db::run(const std::string& sql, const std::vector<SqlValue>& params) {
    Stmt st;
    prepare_and_bind(db_, st, sql, params);
    int rc = sqlite3_step(st.s);
    while (rc == SQLITE_ROW) rc = sqlite3_step(st.s);
    if (rc != SQLITE_DONE) throw SqlError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    return sqlite3_changes(db_);
}

std::string text_of(const SqlValue& v) {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto d = std::get_if<double>(&v)) return std::to_string(*d);
    return "";
}

std::int64_t int_of(const SqlValue& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (auto s = std::get_if<std::string>(&v)) {
        try { return std::stoll(*s); } catch (...) { return 0; }
    }
    return 0;
}

bool is_null(const SqlValue& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace devserver
