#pragma once
// Starts a real corvane-devserver on a free loopback port for a test and talks to it over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace devtest {

using json = nlohmann::json;

inline const char* kAnonKey = "corvane-dev-publishable-key";
inline const char* kDemoPassword = "demo-pass-for-tests";
inline const char* kOtherPassword = "other-pass-for-tests";
inline const char* kOwnedWs = "a0000000-0000-4000-8000-000000000001";
inline const char* kSeatWs = "a0000000-0000-4000-8000-000000000002";
inline const char* kNoSeatWs = "a0000000-0000-4000-8000-000000000003";

// A fresh folder, removed afterwards.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    std::filesystem::path path;
};

// Runs the server binary to the end; answers its exit status and stdout.
int run_devserver(const std::vector<std::string>& args, std::string* out = nullptr);

class Server {
public:
    // Extra arguments after the defaults (--port 0 --quiet, and --test-knobs unless `knobs` is false); with no --data the
    // server gets --memory --seed and a data folder of its own.
    explicit Server(std::vector<std::string> args = {}, bool knobs = true);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path data() const { return data_.path; }
    httplib::Client client() const;

private:
    TempFolder data_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// One signed-in member.
struct Member {
    std::string id;
    std::string access;
    std::string refresh;
    httplib::Headers auth() const;  // apikey + bearer
};

Member sign_in(const Server& s, const std::string& tag, const std::string& password);

// Backend requests with the member's headers (or none when `who` is null).
httplib::Result get(const Server& s, const std::string& path, const Member* who);
httplib::Result post(const Server& s, const std::string& path, const Member* who, const json& body,
                     httplib::Headers extra = {});
httplib::Result patch(const Server& s, const std::string& path, const Member* who, const json& body);
httplib::Result del(const Server& s, const std::string& path, const Member* who, const std::string& body = "");
json body_json(const httplib::Result& r);  // null when unreadable

// A suite sharing one seeded server with both members signed in; each suite (the class
// deriving from it) gets a server of its own.
template <class Suite>
class SeededSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new Server();
        demo = new Member(sign_in(*server, "demo", kDemoPassword));
        alex = new Member(sign_in(*server, "alex", kOtherPassword));
    }
    static void TearDownTestSuite() {
        delete demo;
        delete alex;
        delete server;
    }
    static inline Server* server = nullptr;
    static inline Member* demo = nullptr;
    static inline Member* alex = nullptr;
};

std::string iso_now_plus(long long ms);  // UTC text of now + ms
std::string uuid();

}  // namespace devtest
