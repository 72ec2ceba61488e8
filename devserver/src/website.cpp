#include "website.hpp"

#include "auth.hpp"
#include "server.hpp"
#include "util.hpp"

namespace devserver {

namespace {

const char* kConsentSurface = "desktop-first-launch";

json body_object(const httplib::Request& req) {
    auto b = parse_json_bounded(req.body);
    return b && b->is_object() ? std::move(*b) : json();
}

void login(App& app, const httplib::Request& req, httplib::Response& res) {
    json body = body_object(req);
    if (body.is_null() || !body["tag"].is_string() || !body["password"].is_string())
        return send_json(res, 400, {{"ok", false}, {"error", "Enter your tag and password."}});
    std::string tag = trim(body["tag"].get<std::string>());
    if (!tag.empty() && tag[0] == '@') tag = tag.substr(1);
    const std::string password = body["password"].get<std::string>();
    if (tag.empty() || password.empty())
        return send_json(res, 400, {{"ok", false}, {"error", "Enter your tag and password."}});
    std::lock_guard lock(app.mutex);
    auto r = app.db().query("SELECT id, password_hash FROM users WHERE lower(tag) = lower(?)", {tag});
    // The hash is checked even for an unknown tag, so the answer time tells nothing about the tag.
    static const std::string decoy = hash_password(random_token(16));
    bool ok = verify_password(r.rows.empty() ? decoy : text_of(r.rows[0][1]), password) && !r.rows.empty();
    if (!ok) return send_json(res, 401, {{"ok", false}, {"error", "Incorrect tag or password."}});
    json session = issue_session(app, text_of(r.rows[0][0]));
    session["ok"] = true;
    send_json(res, 200, session);
}

void consent(App& app, const httplib::Request& req, httplib::Response& res) {
    json body = body_object(req);
    if (body.is_null()) return send_json(res, 400, {{"ok", false}, {"error", "The request could not be read."}});
    std::string token = body.value("access_token", json("")).is_string() ? body.value("access_token", "") : "";
    TokenProblem problem;
    std::lock_guard lock(app.mutex);
    auto who = caller_from_access_token(app, token, problem);
    if (!who) return send_json(res, 401, {{"ok", false}, {"error", "Your sign-in has expired. Please sign in again."}});
    auto text = [&](const char* key) {
        auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string device = text("device_id"), guide = text("guide_version");
    if (device.empty() || device.size() > 200 || guide.empty() || guide.size() > 100)
        return send_json(res, 400, {{"ok", false}, {"error", "The agreement is missing its device or guide version."}});
    auto scrolled = body.find("scroll_completed");
    app.db().run(
        "INSERT INTO tracking_consents (id, user_id, device_id, surface, guide_version, policy_version, app_version, "
        "scroll_completed, shown_hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {new_uuid(), who->uid, device, std::string(kConsentSurface), guide, text("policy_version").substr(0, 100),
         text("app_version").substr(0, 100),
         std::int64_t{scrolled != body.end() && scrolled->is_boolean() && scrolled->get<bool>() ? 1 : 0},
         text("shown_hash").substr(0, 200), format_iso_ms(now_ms())});
    send_json(res, 200, {{"ok", true}});
}

std::string page(const std::string& title, const std::string& text) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
           " · Corvane (dev)</title></head><body style=\"font-family:sans-serif;max-width:40em;margin:3em auto\"><h1>" +
           title + "</h1><p>" + text + "</p><p><small>Corvane dev backend</small></p></body></html>";
}

}  // namespace

void register_website(App& app, httplib::Server& server) {
    server.Post("/api/desktop/login", faultable([&app](const httplib::Request& req, httplib::Response& res) { login(app, req, res); }));
    server.Post("/api/desktop/consent", faultable([&app](const httplib::Request& req, httplib::Response& res) { consent(app, req, res); }));

    struct Placeholder { const char* pattern; const char* title; const char* text; };
    static const Placeholder pages[] = {
        {"/signup", "Sign up", "New members are created by the dev backend's seed here."},
        {"/forgot-password", "Forgot password", "Run the seed again to set the demo member's password."},
        {"/workspaces", "Workspaces", "Your workspaces."},
        {R"(/workspaces/([^/]+)/myactivity)", "My activity", "Your activity in this workspace."},
        {"/help", "Help", "Help for Corvane Tracker."},
        {R"(/help/([A-Za-z0-9-]+))", "Help", "A help article."},
        {"/settings", "Settings", "Account settings (including deleting the account)."},
    };
    for (const auto& p : pages) {
        const Placeholder* pp = &p;
        server.Get(p.pattern, [pp](const httplib::Request&, httplib::Response& res) {
            res.set_content(page(pp->title, pp->text), "text/html; charset=utf-8");
        });
    }
}

}  // namespace devserver
