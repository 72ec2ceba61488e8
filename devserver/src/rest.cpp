#include "rest.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>

#include "util.hpp"

namespace devserver {

namespace {

std::string quote(const std::string& name) { return "\"" + name + "\""; }

[[noreturn]] void bad(int status, const std::string& code, const std::string& message, const std::string& details = "") {
    throw HttpError{status, code, message, details};
}

// ---- values -------------------------------------------------------------------------------

// Characters (not bytes) of a UTF-8 text.
std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
}

[[noreturn]] void out_of_range(const Table& t, const Column& c, const json& v) {
    bad(400, "22003", "value " + v.dump() + " is out of range for type bigint", "column " + c.name + " of " + t.name);
}

SqlValue to_sql(const Table& t, const Column& c, const json& v) {
    if (v.is_null()) return std::monostate{};
    switch (c.type) {
        case ColType::Text: {
            std::string s = v.is_string() ? v.get<std::string>() : v.dump();
            if (c.max_chars && char_count(s) > c.max_chars)
                bad(400, "22001", "value too long for type character varying(" + std::to_string(c.max_chars) + ")",
                    "column " + c.name + " of " + t.name);
            return s;
        }
        case ColType::Json:
            return v.dump();
        case ColType::Int:
            // Whole numbers outside the 64-bit range are refused, never wrapped or clamped.
            if (v.is_number_unsigned()) {
                if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) out_of_range(t, c, v);
                return static_cast<std::int64_t>(v.get<std::uint64_t>());
            }
            if (v.is_number_integer()) return v.get<std::int64_t>();
            if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()) {
                // 2^63 is the first double past INT64_MAX; -2^63 itself fits.
                const double d = v.get<double>();
                if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) out_of_range(t, c, v);
                return static_cast<std::int64_t>(d);
            }
            if (v.is_string()) {
                const auto& s = v.get_ref<const std::string&>();
                char* end = nullptr;
                errno = 0;
                long long n = std::strtoll(s.c_str(), &end, 10);
                if (!s.empty() && end && *end == '\0') {
                    if (errno == ERANGE) out_of_range(t, c, v);
                    return static_cast<std::int64_t>(n);
                }
            }
            bad(400, "22P02", "invalid input syntax for type integer: " + v.dump(),
                "column " + c.name + " of " + t.name);
        case ColType::Bool:
            if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
            if (v.is_string()) {
                std::string s = lower(v.get<std::string>());
                if (s == "true" || s == "t") return std::int64_t{1};
                if (s == "false" || s == "f") return std::int64_t{0};
            }
            bad(400, "22P02", "invalid input syntax for type boolean: " + v.dump(), "column " + c.name + " of " + t.name);
        case ColType::Time:
            if (v.is_string() && v.get_ref<const std::string&>().size() > kMaxTimeText)
                bad(400, "22007",
                    "invalid input syntax for type timestamp with time zone: the text is longer than " +
                        std::to_string(kMaxTimeText) + " characters",
                    "column " + c.name + " of " + t.name);
            if (v.is_string()) {
                if (auto ms = parse_iso_ms(v.get<std::string>())) return format_iso_ms(*ms);
            }
            bad(400, "22007", "invalid input syntax for type timestamp with time zone: " + v.dump(),
                "column " + c.name + " of " + t.name);
    }
    return std::monostate{};
}

// A filter's text operand, converted like a JSON text of the column's type.
SqlValue filter_value(const Table& t, const Column& c, const std::string& text) {
    if (c.type == ColType::Json) bad(400, "42883", "operator does not exist: jsonb = unknown (column " + c.name + ")");
    if (c.type == ColType::Text) return text;
    return to_sql(t, c, json(text));
}

}  // namespace

json cell_json(const Column& c, const SqlValue& v) {
    if (is_null(v)) return nullptr;
    switch (c.type) {
        case ColType::Int: return int_of(v);
        case ColType::Bool: return int_of(v) != 0;
        case ColType::Json: {
            // A stored value that can't be read back safely (malformed or too deep) answers as text.
            auto parsed = parse_json_bounded(text_of(v));
            return parsed ? std::move(*parsed) : json(text_of(v));
        }
        default: return text_of(v);
    }
}

bool in_workspace(App& app, const std::string& uid, const std::string& workspace_id) {
    auto r = app.db().query(
        "SELECT 1 FROM workspaces WHERE id = ? AND owner_id = ? "
        "UNION SELECT 1 FROM workspace_members WHERE workspace_id = ? AND user_id = ?",
        {workspace_id, uid, workspace_id, uid});
    return !r.rows.empty();
}

namespace {

bool owns_workspace(App& app, const std::string& uid, const std::string& workspace_id) {
    return !app.db().query("SELECT 1 FROM workspaces WHERE id = ? AND owner_id = ?", {workspace_id, uid}).rows.empty();
}

// ---- access rules -------------------------------------------------------------------------

// The rows of `table` a caller may see, as an SQL condition with its values.
std::string read_rule(const std::string& table, const Caller& who, std::vector<SqlValue>& params) {
    if (!who.member()) return "0";
    const std::string& uid = who.uid;
    if (table == "profiles") {
        params.push_back(uid);
        return "id = ?";
    }
    if (table == "workspaces") {
        params.insert(params.end(), {uid, uid});
        return "(owner_id = ? OR id IN (SELECT workspace_id FROM workspace_members WHERE user_id = ?))";
    }
    if (table == "workspace_members") {
        params.insert(params.end(), {uid, uid});
        return "(user_id = ? OR workspace_id IN (SELECT id FROM workspaces WHERE owner_id = ?))";
    }
    if (table == "projects") {
        params.insert(params.end(), {uid, uid});
        return "workspace_id IN (SELECT id FROM workspaces WHERE owner_id = ? "
               "UNION SELECT workspace_id FROM workspace_members WHERE user_id = ?)";
    }
    if (table == "consent_documents") return "1";
    params.push_back(uid);
    return "user_id = ?";
}

enum class Op { Insert, Update, Delete };

std::string str(const json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether the caller may write this row (the row after the change, or the row deleted).
bool write_allowed(App& app, const std::string& table, const Caller& who, const json& row, Op op) {
    const std::string& uid = who.uid;
    if (table == "profiles") return op == Op::Update && str(row, "id") == uid;
    if (table == "workspaces") return str(row, "owner_id") == uid;
    if (table == "workspace_members" || table == "projects") return owns_workspace(app, uid, str(row, "workspace_id"));
    if (table == "consent_documents") return false;
    if (str(row, "user_id") != uid) return false;
    if (table == "tracking_consents") return op == Op::Insert;
    if (table == "tracking_sessions") return op == Op::Delete || in_workspace(app, uid, str(row, "workspace_id"));
    if (table == "activity_blocks") {
        if (op == Op::Delete) return true;
        if (!in_workspace(app, uid, str(row, "workspace_id"))) return false;
        std::string session = str(row, "session_id");
        return session.empty() ||
               !app.db().query("SELECT 1 FROM tracking_sessions WHERE id = ? AND user_id = ?", {session, uid}).rows.empty();
    }
    if (table == "screenshots") {
        if (op == Op::Delete) return true;
        return !app.db()
                    .query("SELECT 1 FROM activity_blocks WHERE id = ? AND user_id = ?", {str(row, "block_id"), uid})
                    .rows.empty();
    }
    return false;
}

// ---- query parts --------------------------------------------------------------------------

struct SelectItem {
    std::string alias;
    std::string name;  // column or embedded table
    bool star = false;
    bool embed = false;
    std::vector<SelectItem> sub;
};

std::vector<std::string> split_top(const std::string& s) {
    std::vector<std::string> out;
    int depth = 0;
    std::string cur;
    for (char c : s) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (depth != 0) bad(400, "PGRST100", "failed to parse select parameter (" + s + ")");
    out.push_back(trim(cur));
    return out;
}

std::vector<SelectItem> parse_select(const std::string& s) {
    std::vector<SelectItem> items;
    for (const auto& part : split_top(s)) {
        if (part.empty()) bad(400, "PGRST100", "failed to parse select parameter (" + s + ")");
        SelectItem it;
        std::string p = part;
        auto paren = p.find('(');
        std::string head = paren == std::string::npos ? p : p.substr(0, paren);
        auto colon = head.find(':');
        if (colon != std::string::npos) {
            it.alias = trim(head.substr(0, colon));
            head = head.substr(colon + 1);
        }
        auto bang = head.find('!');
        if (bang != std::string::npos) head = head.substr(0, bang);
        it.name = trim(head);
        if (paren != std::string::npos) {
            if (p.back() != ')') bad(400, "PGRST100", "failed to parse select parameter (" + s + ")");
            it.embed = true;
            it.sub = parse_select(p.substr(paren + 1, p.size() - paren - 2));
        } else if (it.name == "*") {
            it.star = true;
        }
        if (it.alias.empty()) it.alias = it.name;
        items.push_back(std::move(it));
    }
    return items;
}

void check_select(const Table& t, const std::vector<SelectItem>& items) {
    for (const auto& it : items) {
        if (it.star) continue;
        if (it.embed) {
            const Relation* rel = t.relation(it.name);
            if (!rel)
                bad(400, "PGRST200", "Could not find a relationship between '" + t.name + "' and '" + it.name +
                                         "' in the schema cache");
            check_select(*find_table(rel->table), it.sub);
        } else if (!t.column(it.name)) {
            bad(400, "42703", "column " + t.name + "." + it.name + " does not exist");
        }
    }
}

const std::set<std::string> kReserved = {"select", "order", "limit", "offset", "on_conflict", "columns", "apikey"};

// Appends the query's column filters as SQL conditions.
void add_filters(const Table& t, const httplib::Params& params, std::string& where, std::vector<SqlValue>& values) {
    for (const auto& [key, raw] : params) {
        if (kReserved.count(key)) continue;
        const Column* c = t.column(key);
        if (!c) bad(400, "42703", "column " + t.name + "." + key + " does not exist");
        std::string v = raw;
        bool negate = false;
        if (v.rfind("not.", 0) == 0) {
            negate = true;
            v = v.substr(4);
        }
        auto dot = v.find('.');
        if (dot == std::string::npos) bad(400, "PGRST100", "failed to parse filter (" + raw + ")");
        std::string op = v.substr(0, dot), operand = v.substr(dot + 1);
        std::string cond;
        const std::string col = quote(c->name);
        static const std::map<std::string, std::string> cmp = {
            {"eq", "="}, {"neq", "<>"}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
        if (auto it = cmp.find(op); it != cmp.end()) {
            cond = col + " " + it->second + " ?";
            values.push_back(filter_value(t, *c, operand));
        } else if (op == "is") {
            std::string o = lower(operand);
            if (o == "null") cond = col + " IS NULL";
            else if (o == "true" && c->type == ColType::Bool) cond = col + " = 1";
            else if (o == "false" && c->type == ColType::Bool) cond = col + " = 0";
            else if (o == "unknown" && c->type == ColType::Bool) cond = col + " IS NULL";
            else bad(400, "PGRST100", "failed to parse filter (" + raw + ")");
        } else if (op == "in") {
            if (operand.size() < 2 || operand.front() != '(' || operand.back() != ')')
                bad(400, "PGRST100", "failed to parse filter (" + raw + ")");
            auto parts = split(operand.substr(1, operand.size() - 2), ',');
            cond = col + " IN (";
            for (std::size_t i = 0; i < parts.size(); ++i) {
                std::string p = trim(parts[i]);
                if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
                cond += i ? ", ?" : "?";
                values.push_back(filter_value(t, *c, p));
            }
            cond += ")";
        } else if (op == "like" || op == "ilike") {
            if (c->type != ColType::Text) bad(400, "42883", "operator does not exist: like on " + c->name);
            std::string pattern = operand;
            for (auto& ch : pattern)
                if (ch == '*') ch = '%';
            // SQLite's LIKE ignores ASCII case; GLOB-free and good enough for both forms here.
            cond = col + " LIKE ?";
            values.push_back(pattern);
        } else {
            bad(400, "PGRST100", "failed to parse filter (" + raw + ")");
        }
        where += " AND " + (negate ? "NOT (" + cond + ")" : cond);
    }
}

std::string order_clause(const Table& t, const httplib::Request& req) {
    if (!req.has_param("order")) return "";
    std::string out;
    for (const auto& part : split(req.get_param_value("order"), ',')) {
        auto bits = split(trim(part), '.');
        const Column* c = t.column(bits[0]);
        if (!c) bad(400, "42703", "column " + t.name + "." + bits[0] + " does not exist");
        bool desc = false;
        std::string nulls;
        for (std::size_t i = 1; i < bits.size(); ++i) {
            if (bits[i] == "asc") desc = false;
            else if (bits[i] == "desc") desc = true;
            else if (bits[i] == "nullsfirst") nulls = " NULLS FIRST";
            else if (bits[i] == "nullslast") nulls = " NULLS LAST";
            else bad(400, "PGRST100", "failed to parse order (" + part + ")");
        }
        if (nulls.empty()) nulls = desc ? " NULLS FIRST" : " NULLS LAST";
        out += (out.empty() ? " ORDER BY " : ", ") + quote(c->name) + (desc ? " DESC" : " ASC") + nulls;
    }
    return out;
}

std::int64_t non_negative_param(const httplib::Request& req, const char* name, std::int64_t fallback) {
    if (!req.has_param(name)) return fallback;
    std::string v = req.get_param_value(name);
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 0 || errno == ERANGE) bad(400, "PGRST100", std::string("failed to parse ") + name + " (" + v + ")");
    return n;
}

std::string column_list(const Table& t) {
    std::string s = "rowid";
    for (const auto& c : t.columns) s += ", " + quote(c.name);
    return s;
}

json row_object(const Table& t, const SqlRow& row) {
    json o = json::object();
    for (std::size_t i = 0; i < t.columns.size(); ++i) o[t.columns[i].name] = cell_json(t.columns[i], row[i + 1]);
    return o;
}

json project(App& app, const Caller& who, const Table& t, const json& full, const std::vector<SelectItem>& items);

json embedded(App& app, const Caller& who, const Table& t, const json& full, const SelectItem& it) {
    const Relation* rel = t.relation(it.name);
    const Table& ft = *find_table(rel->table);
    const json& key = full[rel->local_col];
    if (key.is_null()) return nullptr;
    std::vector<SqlValue> params;
    std::string where = read_rule(ft.name, who, params);
    params.push_back(to_sql(ft, *ft.column(rel->foreign_col), key));
    auto r = app.db().query("SELECT " + column_list(ft) + " FROM " + quote(ft.name) + " WHERE " + where + " AND " +
                                quote(rel->foreign_col) + " = ? LIMIT 1",
                            params);
    if (r.rows.empty()) return nullptr;
    return project(app, who, ft, row_object(ft, r.rows[0]), it.sub);
}

json project(App& app, const Caller& who, const Table& t, const json& full, const std::vector<SelectItem>& items) {
    json o = json::object();
    for (const auto& it : items) {
        if (it.star) {
            for (auto& [k, v] : full.items()) o[k] = v;
        } else if (it.embed) {
            o[it.alias] = embedded(app, who, t, full, it);
        } else {
            o[it.alias] = full[it.name];
        }
    }
    return o;
}

// The rows matching the request's filters that the caller may see, in order, as full objects.
struct Found {
    std::vector<std::int64_t> rowids;
    std::vector<json> rows;
};

Found find_rows(App& app, const Caller& who, const Table& t, const httplib::Request& req, bool paged) {
    std::vector<SqlValue> params;
    std::string where = read_rule(t.name, who, params);
    add_filters(t, req.params, where, params);
    std::string sql = "SELECT " + column_list(t) + " FROM " + quote(t.name) + " WHERE " + where;
    if (paged) {
        sql += order_clause(t, req);
        sql += " LIMIT ? OFFSET ?";
        params.push_back(non_negative_param(req, "limit", -1));
        params.push_back(non_negative_param(req, "offset", 0));
    }
    auto r = app.db().query(sql, params);
    Found f;
    for (const auto& row : r.rows) {
        f.rowids.push_back(int_of(row[0]));
        f.rows.push_back(row_object(t, row));
    }
    return f;
}

struct Prefer {
    std::string resolution;  // "", "merge-duplicates", "ignore-duplicates"
    std::string ret = "minimal";
};

Prefer read_prefer(const httplib::Request& req) {
    Prefer p;
    for (std::size_t i = 0; i < req.get_header_value_count("Prefer"); ++i) {
        for (const auto& tok : split(req.get_header_value("Prefer", i), ',')) {
            auto kv = split(trim(tok), '=');
            if (kv.size() != 2) continue;
            if (kv[0] == "resolution") p.resolution = kv[1];
            if (kv[0] == "return") p.ret = kv[1];
        }
    }
    return p;
}

void answer_rows(httplib::Response& res, const httplib::Request& req, int status, const json& rows) {
    std::string accept = req.get_header_value("Accept");
    if (accept.find("application/vnd.pgrst.object") != std::string::npos) {
        if (rows.size() != 1)
            return send_error(res, 406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                              "The result contains " + std::to_string(rows.size()) + " rows");
        return send_json(res, status, rows[0]);
    }
    send_json(res, status, rows);
}

[[noreturn]] void rls_violation(const Table& t) {
    bad(403, "42501", "new row violates row-level security policy for table \"" + t.name + "\"");
}

void require_member(const Caller& who, const Table& t) {
    if (!who.member()) bad(401, "42501", "permission denied for table " + t.name);
}

// Checks the keys of a body row and converts its values to the stored form (as JSON again).
json normalise(const Table& t, const json& obj) {
    if (!obj.is_object()) bad(400, "PGRST102", "All object keys must match");
    json out = json::object();
    for (auto& [k, v] : obj.items()) {
        const Column* c = t.column(k);
        if (!c) bad(400, "PGRST204", "Could not find the '" + k + "' column of '" + t.name + "' in the schema cache");
        out[k] = cell_json(*c, to_sql(t, *c, v));
    }
    return out;
}

void check_not_null(const Table& t, const json& row) {
    for (const auto& c : t.columns)
        if (c.not_null && (!row.contains(c.name) || row[c.name].is_null()))
            bad(400, "23502", "null value in column \"" + c.name + "\" of relation \"" + t.name +
                                  "\" violates not-null constraint");
}

std::vector<SqlValue> sql_values(const Table& t, const json& row, std::string& cols, std::string& marks) {
    std::vector<SqlValue> vals;
    for (const auto& c : t.columns) {
        if (!row.contains(c.name)) continue;
        cols += (cols.empty() ? "" : ", ") + quote(c.name);
        marks += marks.empty() ? "?" : ", ?";
        vals.push_back(to_sql(t, c, row[c.name]));
    }
    return vals;
}

std::int64_t update_row(App& app, const Table& t, std::int64_t rowid, const json& row) {
    std::string set;
    std::vector<SqlValue> vals;
    for (const auto& c : t.columns) {
        if (!row.contains(c.name)) continue;
        set += (set.empty() ? "" : ", ") + quote(c.name) + " = ?";
        vals.push_back(to_sql(t, c, row[c.name]));
    }
    vals.push_back(rowid);
    app.db().run("UPDATE " + quote(t.name) + " SET " + set + " WHERE rowid = ?", vals);
    return rowid;
}

json with_defaults(const Table& t, const Caller& who, const httplib::Request& req, json row) {
    const std::string now = format_iso_ms(now_ms());
    auto def = [&](const char* name, json v) {
        if (t.column(name) && !row.contains(name)) row[name] = std::move(v);
    };
    def("id", new_uuid());
    if (t.name != "profiles") def("user_id", who.uid);
    def("created_at", now);
    def("updated_at", now);
    for (const char* b : {"has_seat", "archived", "is_manual", "is_complete", "is_active", "scroll_completed"})
        def(b, false);
    // The computer that sent the row, from the tracker's device header.
    if (std::string device = req.get_header_value("x-corvane-device"); !device.empty())
        def("device_id", device.substr(0, 200));
    def("gaps", json::array());
    def("minutes", json::array());
    return row;
}

// A write that breaks a unique key answers 409 as PostgREST does; any other SQL error goes on.
[[noreturn]] void answer_unique_violation(const Table& t, const SqlError& e) {
    if (e.constraint())
        bad(409, "23505", "duplicate key value violates unique constraint \"" + t.name + "_pkey\"", e.what());
    throw e;
}

void insert_or_upsert(App& app, const Caller& who, const Table& t, const httplib::Request& req, httplib::Response& res) {
    require_member(who, t);
    json body = parse_body(req);
    if (!body.is_array()) body = json::array({body});
    Prefer prefer = read_prefer(req);
    std::vector<std::string> conflict = t.unique_keys[0];
    if (req.has_param("on_conflict")) {
        conflict.clear();
        for (const auto& c : split(req.get_param_value("on_conflict"), ',')) conflict.push_back(trim(c));
        std::set<std::string> want(conflict.begin(), conflict.end());
        bool matches = false;
        for (const auto& key : t.unique_keys) matches |= std::set<std::string>(key.begin(), key.end()) == want;
        if (!matches)
            bad(400, "42P10", "there is no unique constraint matching the ON CONFLICT columns");
    }
    const bool upsert = prefer.resolution == "merge-duplicates" || prefer.resolution == "ignore-duplicates";
    std::vector<std::int64_t> written;
    Transaction tx(app.db());
    try {
        for (const auto& raw : body) {
            json sent = normalise(t, raw);
            if (upsert) {
                bool has_key = true;
                std::string where;
                std::vector<SqlValue> vals;
                for (const auto& c : conflict) {
                    if (!sent.contains(c) || sent[c].is_null()) has_key = false;
                    else {
                        where += (where.empty() ? "" : " AND ") + quote(c) + " = ?";
                        vals.push_back(to_sql(t, *t.column(c), sent[c]));
                    }
                }
                if (has_key) {
                    auto r = app.db().query("SELECT " + column_list(t) + " FROM " + quote(t.name) + " WHERE " + where, vals);
                    if (!r.rows.empty()) {
                        if (prefer.resolution == "ignore-duplicates") continue;
                        json old = row_object(t, r.rows[0]);
                        std::vector<SqlValue> p;
                        std::string rule = read_rule(t.name, who, p);
                        p.push_back(int_of(r.rows[0][0]));
                        bool visible = !app.db().query("SELECT 1 FROM " + quote(t.name) + " WHERE " + rule + " AND rowid = ?", p).rows.empty();
                        if (!visible || !write_allowed(app, t.name, who, old, Op::Update)) rls_violation(t);
                        json merged = old;
                        for (auto& [k, v] : sent.items()) merged[k] = v;
                        if (t.column("updated_at") && !sent.contains("updated_at")) merged["updated_at"] = format_iso_ms(now_ms());
                        check_not_null(t, merged);
                        if (!write_allowed(app, t.name, who, merged, Op::Update)) rls_violation(t);
                        written.push_back(update_row(app, t, int_of(r.rows[0][0]), merged));
                        continue;
                    }
                }
            }
            json row = with_defaults(t, who, req, sent);
            check_not_null(t, row);
            if (!write_allowed(app, t.name, who, row, Op::Insert)) rls_violation(t);
            std::string cols, marks;
            auto vals = sql_values(t, row, cols, marks);
            app.db().run("INSERT INTO " + quote(t.name) + " (" + cols + ") VALUES (" + marks + ")", vals);
            written.push_back(app.db().last_rowid());
        }
    } catch (const SqlError& e) {
        answer_unique_violation(t, e);
    }
    json out = json::array();
    if (prefer.ret == "representation") {
        for (auto id : written) {
            auto r = app.db().query("SELECT " + column_list(t) + " FROM " + quote(t.name) + " WHERE rowid = ?", {id});
            if (!r.rows.empty()) out.push_back(row_object(t, r.rows[0]));
        }
    }
    tx.commit();
    if (prefer.ret == "representation") return answer_rows(res, req, 201, out);
    res.status = 201;
}

void update_rows(App& app, const Caller& who, const Table& t, const httplib::Request& req, httplib::Response& res) {
    require_member(who, t);
    json body = parse_body(req);
    if (!body.is_object()) bad(400, "PGRST102", "A PATCH body must be one JSON object");
    json sent = normalise(t, body);
    Prefer prefer = read_prefer(req);
    Transaction tx(app.db());
    Found f = find_rows(app, who, t, req, false);
    json out = json::array();
    try {
        for (std::size_t i = 0; i < f.rows.size(); ++i) {
            if (!write_allowed(app, t.name, who, f.rows[i], Op::Update)) continue;  // seen, not writable
            json merged = f.rows[i];
            for (auto& [k, v] : sent.items()) merged[k] = v;
            if (t.column("updated_at") && !sent.contains("updated_at")) merged["updated_at"] = format_iso_ms(now_ms());
            check_not_null(t, merged);
            if (!write_allowed(app, t.name, who, merged, Op::Update)) rls_violation(t);
            update_row(app, t, f.rowids[i], merged);
            out.push_back(merged);
        }
    } catch (const SqlError& e) {
        answer_unique_violation(t, e);
    }
    tx.commit();
    if (prefer.ret == "representation") return answer_rows(res, req, 200, out);
    res.status = 204;
}

void delete_rows(App& app, const Caller& who, const Table& t, const httplib::Request& req, httplib::Response& res) {
    require_member(who, t);
    Prefer prefer = read_prefer(req);
    Transaction tx(app.db());
    Found f = find_rows(app, who, t, req, false);
    json out = json::array();
    try {
        for (std::size_t i = 0; i < f.rows.size(); ++i) {
            if (!write_allowed(app, t.name, who, f.rows[i], Op::Delete)) continue;
            app.db().run("DELETE FROM " + quote(t.name) + " WHERE rowid = ?", {f.rowids[i]});
            out.push_back(f.rows[i]);
        }
    } catch (const SqlError& e) {
        if (e.constraint()) bad(409, "23503", "delete on table \"" + t.name + "\" violates a constraint", e.what());
        throw;
    }
    tx.commit();
    if (prefer.ret == "representation") return answer_rows(res, req, 200, out);
    res.status = 204;
}

}  // namespace

void handle_rest(App& app, const Caller& caller, const std::string& table, const httplib::Request& req,
                 httplib::Response& res) {
    const Table* t = find_table(table);
    if (!t) bad(404, "PGRST205", "Could not find the table 'public." + table + "' in the schema cache");
    if (req.method == "GET" || req.method == "HEAD") {
        auto items = parse_select(req.has_param("select") ? req.get_param_value("select") : "*");
        check_select(*t, items);
        Found f = find_rows(app, caller, *t, req, true);
        json out = json::array();
        for (const auto& row : f.rows) out.push_back(project(app, caller, *t, row, items));
        res.set_header("Content-Range", f.rows.empty() ? "*/*" : "0-" + std::to_string(f.rows.size() - 1) + "/*");
        return answer_rows(res, req, 200, out);
    }
    if (req.method == "POST") return insert_or_upsert(app, caller, *t, req, res);
    if (req.method == "PATCH") return update_rows(app, caller, *t, req, res);
    if (req.method == "DELETE") return delete_rows(app, caller, *t, req, res);
    bad(405, "PGRST117", "Unsupported HTTP method: " + req.method);
}

}  // namespace devserver
