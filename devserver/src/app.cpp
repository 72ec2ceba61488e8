#include "app.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "schema.hpp"
#include "util.hpp"

namespace devserver {

namespace fs = std::filesystem;

App::App(Settings s) : settings(std::move(s)) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    if (settings.data_dir.empty()) {
        std::string templ = (fs::temp_directory_path() / "corvane-devserver-XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary data folder");
        data_dir_ = templ;
        own_data_dir_ = true;
    } else {
        data_dir_ = settings.data_dir;
        fs::create_directories(data_dir_);
    }
    fs::create_directories(storage_root());
    db_ = std::make_unique<Db>(settings.memory ? ":memory:" : (data_dir_ / "devserver.sqlite").string());
    create_schema(*db_);

    if (settings.jwt_secret.empty()) {
        // Kept beside the database so that tokens stay valid across restarts of a file database.
        fs::path f = data_dir_ / "jwt-secret";
        if (!settings.memory && fs::exists(f)) {
            std::ifstream in(f);
            std::getline(in, settings.jwt_secret);
        }
        if (settings.jwt_secret.empty()) {
            settings.jwt_secret = random_token(48);
            if (!settings.memory) {
                std::ofstream out(f, std::ios::trunc);
                out << settings.jwt_secret << "\n";
                out.close();
                fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
            }
        }
    }
    if (settings.free_mode) set_free_mode(true);
}

App::~App() {
    db_.reset();
    if (own_data_dir_) {
        std::error_code ec;
        fs::remove_all(data_dir_, ec);
    }
}

std::optional<FaultRule> App::take_fault(const std::string& method, const std::string& path) {
    std::lock_guard lock(knob_mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (path.rfind(it->prefix, 0) != 0) continue;
        if (!it->method.empty() && it->method != method) continue;
        FaultRule copy = *it;
        if (--it->remaining <= 0) faults.erase(it);
        return copy;
    }
    return std::nullopt;
}

bool App::free_mode() {
    auto r = db_->query("SELECT value FROM settings WHERE key = 'free_mode'");
    return !r.rows.empty() && text_of(r.rows[0][0]) == "true";
}

void App::set_free_mode(bool on) {
    db_->run("INSERT INTO settings (key, value) VALUES ('free_mode', ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
             {std::string(on ? "true" : "false")});
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                const std::string& details, const std::string& hint) {
    json body = {{"code", code},
                 {"details", details.empty() ? json(nullptr) : json(details)},
                 {"hint", hint.empty() ? json(nullptr) : json(hint)},
                 {"message", message}};
    send_json(res, status, body);
}

json parse_body(const httplib::Request& req) {
    if (req.body.empty()) return json::object();
    if (!json_depth_within(req.body, kMaxJsonDepth))
        throw HttpError{400, "PGRST102", "The JSON body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels", ""};
    try {
        return json::parse(req.body);
    } catch (const std::exception&) {
        throw HttpError{400, "PGRST102", "Empty or invalid json", ""};
    }
}

std::optional<json> parse_json_bounded(std::string_view text) {
    if (!json_depth_within(text, kMaxJsonDepth)) return std::nullopt;
    try {
        return json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace devserver
