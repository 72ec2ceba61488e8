#pragma once
// The server's settings and shared state, and helpers every request family uses.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"

namespace devserver {

using json = nlohmann::ordered_json;

struct Settings {
    int port = 54321;
    std::filesystem::path data_dir;  // empty with --memory: a private temporary folder
    bool memory = false;
    bool seed = false;
    bool test_knobs = false;
    std::string anon_key;
    std::string jwt_secret;                 // empty: read or made under the data folder
    std::vector<std::string> cors_origins;  // empty: the default rule
    int access_ttl = 3600;                  // seconds
    int refresh_ttl = 30 * 86400;
    bool free_mode = false;
    std::string demo_tag = "demo";
    std::string demo_password;   // empty: a random one, printed by the seed
    std::string other_password;  // the second seeded member's
};

// Who sends a request: a member (uid set) or the publishable key alone (anonymous).
struct Caller {
    std::string uid;
    std::string email;
    bool member() const { return !uid.empty(); }
};

// A failure injected by the test knobs for requests whose path starts with `prefix`.
struct FaultRule {
    std::string prefix;
    std::string method;  // empty: any
    int remaining = 1;
    int status = 0;      // 0: answer normally (after the delay)
    int delay_ms = 0;
    bool drop = false;   // close the connection without an answer
    bool hold = false;   // wait (after the delay) until the holds are released
    std::uint64_t held_until = 0;  // with hold: the release that lets it go (set when it is made)
};

class App {
public:
    explicit App(Settings s);
    ~App();

    Settings settings;
    std::filesystem::path storage_root() const { return data_dir_ / "storage"; }
    Db& db() { return *db_; }
    std::mutex mutex;  // one request touches the database at a time

    // Test knobs.
    std::mutex knob_mutex;
    std::vector<FaultRule> faults;
    std::condition_variable held;        // signalled when the holds are released
    std::uint64_t releases = 0;
    std::atomic<int> token_generation{0};  // access tokens of older generations count as expired
    std::optional<FaultRule> take_fault(const std::string& method, const std::string& path);

    bool free_mode();
    void set_free_mode(bool on);

private:
    std::filesystem::path data_dir_;
    bool own_data_dir_ = false;
    std::unique_ptr<Db> db_;
};

// PostgREST-style error body.
void send_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                const std::string& details = "", const std::string& hint = "");
void send_json(httplib::Response& res, int status, const json& body);

// Thrown by handlers to answer an error; the router turns it into send_error.
struct HttpError {
    int status;
    std::string code;
    std::string message;
    std::string details;
};

json parse_body(const httplib::Request& req);  // throws HttpError 400 on bad or too deeply nested JSON
// A JSON text nested no deeper than kMaxJsonDepth, or none (for request bodies and stored values alike).
std::optional<json> parse_json_bounded(std::string_view text);

}  // namespace devserver
