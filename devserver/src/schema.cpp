#include "schema.hpp"

namespace devserver {

namespace {
using C = Column;
constexpr auto T = ColType::Text;
constexpr auto I = ColType::Int;
constexpr auto B = ColType::Bool;
constexpr auto J = ColType::Json;
constexpr auto TS = ColType::Time;

// A workspace's time-zone text is a label such as "(UTC+05:30) Chennai, Kolkata"; the longest
// such labels are about 70 characters.
constexpr std::size_t kMaxTimeZoneChars = 100;

const std::vector<Table>& tables() {
    static const std::vector<Table> all = {
        {"profiles",
         {{"id", T, true}, {"tag", T}, {"name", T}, {"family", T}, {"color", T}, {"photo_url", T}, {"created_at", TS}},
         {{"id"}},
         {}},
        {"workspaces",
         {{"id", T, true}, {"name", T, true}, {"emoji", T}, {"logo_url", T}, {"workspace_code", T}, {"timezone", T, false, kMaxTimeZoneChars},
          {"week_start_day", I}, {"owner_id", T, true}, {"created_at", TS}},
         {{"id"}},
         {}},
        {"workspace_members",
         {{"id", T, true}, {"workspace_id", T, true}, {"user_id", T, true}, {"has_seat", B}, {"created_at", TS}},
         {{"id"}, {"workspace_id", "user_id"}},
         {{"workspaces", "workspace_id", "id"}, {"profiles", "user_id", "id"}}},
        {"projects",
         {{"id", T, true}, {"workspace_id", T, true}, {"name", T, true}, {"client", T}, {"color", T}, {"archived", B},
          {"created_at", TS}},
         {{"id"}},
         {{"workspaces", "workspace_id", "id"}}},
        {"consent_documents",
         {{"id", T, true}, {"surface", T}, {"doc_type", T}, {"version", T}, {"content", T}, {"content_hash", T},
          {"is_active", B}, {"created_at", TS}},
         {{"id"}},
         {}},
        {"tracking_consents",
         {{"id", T, true}, {"user_id", T, true}, {"device_id", T, true}, {"surface", T, true}, {"guide_version", T},
          {"policy_version", T}, {"app_version", T}, {"scroll_completed", B}, {"shown_hash", T}, {"created_at", TS}},
         {{"id"}},
         {}},
        {"tracking_sessions",
         {{"id", T, true}, {"workspace_id", T, true}, {"user_id", T, true}, {"started_at", TS, true}, {"ended_at", TS},
          {"focus", T}, {"project_id", T}, {"device_id", T}, {"created_at", TS}, {"updated_at", TS}},
         {{"id"}},
         {{"workspaces", "workspace_id", "id"}, {"projects", "project_id", "id"}}},
        {"activity_blocks",
         {{"id", T, true}, {"workspace_id", T, true}, {"user_id", T, true}, {"started_at", TS, true}, {"focus", T},
          {"project_id", T}, {"is_manual", B}, {"duration_seconds", I}, {"is_complete", B}, {"session_id", T},
          {"seq", I}, {"active_app", T}, {"gaps", J}, {"minutes", J}, {"device_id", T}, {"created_at", TS},
          {"updated_at", TS}},
         {{"id"}, {"workspace_id", "user_id", "started_at"}},
         {{"tracking_sessions", "session_id", "id"}, {"workspaces", "workspace_id", "id"}, {"projects", "project_id", "id"}}},
        {"screenshots",
         {{"id", T, true}, {"block_id", T, true}, {"user_id", T, true}, {"image_path", T}, {"thumb_path", T},
          {"captured_at", TS}, {"device_id", T}, {"created_at", TS}},
         {{"id"}},
         {{"activity_blocks", "block_id", "id"}}},
    };
    return all;
}
}  // namespace

const Column* Table::column(const std::string& n) const {
    for (const auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

const Relation* Table::relation(const std::string& t) const {
    for (const auto& r : relations)
        if (r.table == t) return &r;
    return nullptr;
}

const Table* find_table(const std::string& name) {
    for (const auto& t : tables())
        if (t.name == name) return &t;
    return nullptr;
}

void create_schema(Db& db) {
    for (const auto& t : tables()) {
        std::string sql = "CREATE TABLE IF NOT EXISTS \"" + t.name + "\" (";
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
            const auto& c = t.columns[i];
            if (i) sql += ", ";
            sql += "\"" + c.name + "\" " + (c.type == ColType::Int || c.type == ColType::Bool ? "INTEGER" : "TEXT");
            if (c.not_null) sql += " NOT NULL";
        }
        for (std::size_t k = 0; k < t.unique_keys.size(); ++k) {
            sql += k == 0 ? ", PRIMARY KEY (" : ", UNIQUE (";
            for (std::size_t j = 0; j < t.unique_keys[k].size(); ++j) sql += (j ? ", \"" : "\"") + t.unique_keys[k][j] + "\"";
            sql += ")";
        }
        sql += ")";
        db.exec_script(sql);
    }
    db.exec_script(R"(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT, tag TEXT NOT NULL, password_hash TEXT NOT NULL, created_at TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS users_tag ON users (lower(tag));
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, family TEXT NOT NULL, expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0, created_at TEXT);
CREATE TABLE IF NOT EXISTS error_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT, source TEXT, message TEXT, stack TEXT, url TEXT, app TEXT,
  device_id TEXT, created_at TEXT);
CREATE TABLE IF NOT EXISTS storage_objects (
  bucket TEXT NOT NULL, path TEXT NOT NULL, owner_id TEXT NOT NULL, content_type TEXT, size INTEGER,
  updated_at TEXT, PRIMARY KEY (bucket, path));
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);
CREATE INDEX IF NOT EXISTS blocks_session ON activity_blocks (session_id);
CREATE INDEX IF NOT EXISTS shots_block ON screenshots (block_id);
)");
}

}  // namespace devserver
