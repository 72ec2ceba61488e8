#include "rpc.hpp"

#include "rest.hpp"
#include "util.hpp"

namespace devserver {

namespace {

[[noreturn]] void bad(int status, const std::string& code, const std::string& message) {
    throw HttpError{status, code, message, ""};
}

void require_member(const Caller& who, const std::string& fn) {
    if (!who.member()) bad(401, "42501", "permission denied for function " + fn);
}

std::string text_arg(const json& body, const char* key, const std::string& fn) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get<std::string>().empty())
        bad(400, "PGRST202", std::string("Could not find the function public.") + fn + " with the argument " + key +
                                 " in the schema cache");
    return it->get<std::string>();
}

std::string cut(const json& body, const char* key, std::size_t max) {
    auto it = body.find(key);
    std::string s = it == body.end() || it->is_null() ? "" : it->is_string() ? it->get<std::string>() : it->dump();
    return s.size() > max ? s.substr(0, max) : s;
}

void report_error(App& app, const Caller& who, const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
    if (!body.is_object()) bad(400, "PGRST102", "The body must be a JSON object");
    app.db().run(
        "INSERT INTO error_reports (user_id, source, message, stack, url, app, device_id, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {who.member() ? SqlValue(who.uid) : SqlValue(std::monostate{}), cut(body, "p_source", 100),
         cut(body, "p_message", 2000), cut(body, "p_stack", 8000), cut(body, "p_url", 500), cut(body, "p_app", 200),
         req.get_header_value("x-corvane-device").substr(0, 200), format_iso_ms(now_ms())});
    res.status = 204;
}

// Marks minutes of one of the member's blocks as away and answers the screenshot objects that
// lie in removed time, whose rows it deletes; the caller deletes the objects.
void mark_away(App& app, const Caller& who, const httplib::Request& req, httplib::Response& res) {
    require_member(who, "mark_away");
    json body = parse_body(req);
    if (!body.is_object()) bad(400, "PGRST102", "The body must be a JSON object");
    std::string block = text_arg(body, "p_block", "mark_away");
    auto idx = body.find("p_idx");
    if (idx == body.end() || !idx->is_array()) bad(400, "22023", "p_idx must be a list of minute indexes");
    std::vector<int> minutes_out;
    for (const auto& i : *idx) {
        // Compared at full width: a large index must not wrap into 0..9.
        const bool in_range = i.is_number_unsigned() ? i.get<std::uint64_t>() <= 9
                              : i.is_number_integer() ? i.get<std::int64_t>() >= 0 && i.get<std::int64_t>() <= 9
                                                      : false;
        if (!in_range) bad(400, "22023", "minute index out of range 0..9: " + i.dump());
        minutes_out.push_back(static_cast<int>(i.get<std::int64_t>()));
    }
    Transaction tx(app.db());
    auto r = app.db().query(
        "SELECT rowid, started_at, duration_seconds, minutes, gaps FROM activity_blocks WHERE id = ? AND user_id = ?",
        {block, who.uid});
    if (r.rows.empty()) bad(404, "P0002", "block not found");
    const auto& row = r.rows[0];
    json minutes = parse_json_bounded(text_of(row[3])).value_or(json::array());
    if (!minutes.is_array()) minutes = json::array();
    while (minutes.size() < 10) minutes.push_back({{"m", 0}, {"k", 0}, {"q", {0, 0, 0, 0}}});
    std::int64_t gap_ms = 0;
    try {
        for (const auto& g : parse_json_bounded(text_of(row[4])).value_or(json::array())) {
            auto from = parse_iso_ms(g.value("from", "")), to = parse_iso_ms(g.value("to", ""));
            if (from && to && *to > *from) gap_ms += *to - *from;
        }
    } catch (...) {
    }
    int newly = 0;
    for (int i : minutes_out) {
        json& m = minutes[static_cast<std::size_t>(i)];
        if (m.is_object() && m.value("x", false)) continue;
        m = {{"m", 0}, {"k", 0}, {"q", {0, 0, 0, 0}}, {"x", true}, {"a", true}};
        ++newly;
    }
    std::int64_t duration = std::max<std::int64_t>(0, int_of(row[2]) - 60 * newly);
    app.db().run("UPDATE activity_blocks SET minutes = ?, duration_seconds = ?, updated_at = ? WHERE rowid = ?",
                 {minutes.dump(), duration, format_iso_ms(now_ms()), int_of(row[0])});

    // A block left with nothing tracked loses its screenshots; otherwise those taken in a removed minute.
    auto start = parse_iso_ms(text_of(row[1])).value_or(0) + gap_ms;
    json paths = json::array();
    auto shots = app.db().query("SELECT rowid, image_path, thumb_path, captured_at FROM screenshots WHERE block_id = ? AND user_id = ?",
                                {block, who.uid});
    for (const auto& s : shots.rows) {
        bool drop = duration <= 30;
        if (auto at = parse_iso_ms(text_of(s[3]))) {
            std::int64_t minute = (*at - start) / 60000;
            if (*at >= start && minute < 10 && minutes[static_cast<std::size_t>(minute)].value("x", false)) drop = true;
        }
        if (!drop) continue;
        for (int k : {1, 2})
            if (!is_null(s[k])) paths.push_back(text_of(s[k]));
        app.db().run("DELETE FROM screenshots WHERE rowid = ?", {int_of(s[0])});
    }
    tx.commit();
    send_json(res, 200, {{"paths", paths}});
}

void totals(App& app, const Caller& who, const httplib::Request& req, httplib::Response& res) {
    require_member(who, "my_workspace_totals");
    json body = parse_body(req);
    if (!body.is_object()) bad(400, "PGRST102", "The body must be a JSON object");
    std::string ws = text_arg(body, "p_workspace", "my_workspace_totals");
    if (!in_workspace(app, who.uid, ws)) bad(403, "42501", "not a member of this workspace");
    send_json(res, 200, json::array({workspace_totals(app, who.uid, ws, now_ms())}));
}

}  // namespace

json workspace_totals(App& app, const std::string& uid, const std::string& workspace_id, std::int64_t at_ms) {
    auto w = app.db().query("SELECT timezone, week_start_day FROM workspaces WHERE id = ?", {workspace_id});
    int offset = w.rows.empty() ? 0 : tz_offset_minutes(text_of(w.rows[0][0]));
    int week_start = w.rows.empty() || is_null(w.rows[0][1]) ? 1 : week_start_from(text_of(w.rows[0][1]));
    PeriodStarts p = period_starts(at_ms, offset, week_start);
    std::int64_t earliest = std::min(p.week, p.month);
    auto blocks = app.db().query(
        "SELECT started_at, duration_seconds FROM activity_blocks WHERE user_id = ? AND workspace_id = ? AND started_at >= ?",
        {uid, workspace_id, format_iso_ms(earliest)});
    std::int64_t today = 0, week = 0, month = 0;
    for (const auto& b : blocks.rows) {
        auto at = parse_iso_ms(text_of(b[0]));
        if (!at || *at > at_ms) continue;
        std::int64_t secs = std::max<std::int64_t>(0, int_of(b[1]));
        if (*at >= p.day) today += secs;
        if (*at >= p.week) week += secs;
        if (*at >= p.month) month += secs;
    }
    return {{"today_minutes", today / 60}, {"week_minutes", week / 60}, {"month_minutes", month / 60}};
}

void handle_rpc(App& app, const Caller& caller, const std::string& name, const httplib::Request& req,
                httplib::Response& res) {
    if (req.method != "POST" && !(req.method == "GET" && name == "is_free_mode"))
        bad(405, "PGRST117", "Unsupported HTTP method: " + req.method);
    if (name == "report_error") return report_error(app, caller, req, res);
    if (name == "is_free_mode") return send_json(res, 200, app.free_mode());
    if (name == "mark_away") return mark_away(app, caller, req, res);
    if (name == "my_workspace_totals") return totals(app, caller, req, res);
    bad(404, "PGRST202", "Could not find the function public." + name + " in the schema cache");
}

}  // namespace devserver
