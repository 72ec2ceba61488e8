// CORS for the page's origins, the website's consent API, placeholder pages and the test knobs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.hpp"

using namespace devtest;

namespace {

TEST(Cors, PreflightAnswersOnlyThePagesOrigins) {
    Server s;
    struct Case { const char* origin; bool allowed; };
    const Case cases[] = {
        {"app://localhost", true},
        {"http://127.0.0.1:5173", true},
        {"http://localhost:3000", true},
        {"http://127.0.0.1", true},
        {"http://evil.example", false},
        {"http://127.0.0.1.evil.example:80", false},
        {"http://localhost:3000.evil.example", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        auto r = s.client().Options("/rest/v1/activity_blocks",
                                    {{"Origin", c.origin},
                                     {"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers",
                                      "apikey,authorization,content-type,prefer,x-upsert,x-corvane-device,x-corvane-app,"
                                      "x-corvane-device-name,x-corvane-os"}});
        ASSERT_TRUE(r) << c.origin;
        EXPECT_LT(r->status, 300) << c.origin;
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "") << c.origin;
        if (!c.allowed) continue;
        std::string allow = r->get_header_value("Access-Control-Allow-Headers");
        for (const char* h : {"authorization", "apikey", "content-type", "prefer", "x-upsert", "x-corvane-device",
                              "x-corvane-app", "x-corvane-device-name", "x-corvane-os"})
            EXPECT_NE(allow.find(h), std::string::npos) << h;
        std::string methods = r->get_header_value("Access-Control-Allow-Methods");
        for (const char* m : {"GET", "POST", "PATCH", "DELETE"}) EXPECT_NE(methods.find(m), std::string::npos) << m;
    }
    // Answers (errors included) carry the origin too, so the page can read them.
    auto r = s.client().Get("/rest/v1/profiles", {{"Origin", "app://localhost"}});
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
}

TEST(Cors, ConfiguredOriginsReplaceTheDefaults) {
    Server s({"--cors-origin", "https://app.example"});
    auto ok = s.client().Options("/api/desktop/login", {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
    auto no = s.client().Options("/api/desktop/login", {{"Origin", "app://localhost"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(no->get_header_value("Access-Control-Allow-Origin"), "");
}

TEST(Website, ConsentIsRecordedForTheLookupToFind) {
    Server s;
    Member m = sign_in(s, "demo", kDemoPassword);
    const std::string device = uuid();
    auto lookup = [&](const std::string& version) {
        return body_json(get(s, "/rest/v1/tracking_consents?select=id&user_id=eq." + m.id + "&device_id=eq." + device +
                                    "&surface=eq.desktop-first-launch&guide_version=eq." + version + "&limit=1", &m));
    };
    EXPECT_EQ(lookup("1.0"), json::array());
    json body = {{"access_token", m.access}, {"guide_version", "1.0"}, {"policy_version", "2.1"}, {"device_id", device},
                 {"app_version", "0.4.3"}, {"scroll_completed", true}, {"shown_hash", "abc"}};
    auto r = s.client().Post("/api/desktop/consent", body.dump(), "application/json");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(body_json(r)["ok"], true);
    EXPECT_EQ(lookup("1.0").size(), 1u);
    EXPECT_EQ(lookup("2.0"), json::array());  // a newer guide needs a new agreement
    // Without the guide condition any earlier agreement on this computer counts.
    EXPECT_EQ(body_json(get(s, "/rest/v1/tracking_consents?select=id&user_id=eq." + m.id + "&device_id=eq." + device +
                                   "&surface=eq.desktop-first-launch&limit=1", &m)).size(), 1u);
    // Another member does not see it.
    Member alex = sign_in(s, "alex", kOtherPassword);
    EXPECT_EQ(body_json(get(s, "/rest/v1/tracking_consents?select=id&device_id=eq." + device, &alex)), json::array());

    struct Case { const char* name; json body; int status; };
    json no_device = body;
    no_device.erase("device_id");
    json bad_token = body;
    bad_token["access_token"] = "not-a-token";
    const Case refusals[] = {{"no device id", no_device, 400}, {"bad token", bad_token, 401}, {"not json", "x", 400}};
    for (const auto& c : refusals) {
        auto rr = s.client().Post("/api/desktop/consent", c.body.is_string() ? std::string("{oops") : c.body.dump(), "application/json");
        EXPECT_EQ(rr->status, c.status) << c.name;
        auto b = body_json(rr);
        EXPECT_EQ(b["ok"], false) << c.name;
        EXPECT_TRUE(b["error"].is_string()) << c.name;
    }
}

TEST(Website, PagesOpenedFromTheTrackerExist) {
    Server s;
    for (const std::string p : {"/signup", "/forgot-password", "/workspaces", "/workspaces/abc/myactivity", "/help",
                                "/settings", "/help/windows-blocked-the-tracker-update-or-install-smart-app-control"}) {
        auto r = s.client().Get(p);
        ASSERT_TRUE(r) << p;
        EXPECT_EQ(r->status, 200) << p;
    }
}

TEST(Knobs, FailDelayAndDropTheNextMatchingRequests) {
    Server s;
    Member m = sign_in(s, "demo", kDemoPassword);
    const std::string ping = "/rest/v1/profiles?select=id&limit=1";
    auto knob = [&](const json& rule) {
        auto r = s.client().Post("/__test/faults", rule.dump(), "application/json");
        ASSERT_EQ(r->status, 200) << r->body;
    };
    knob({{"prefix", "/rest/v1/profiles"}, {"count", 2}, {"status", 503}});
    EXPECT_EQ(get(s, ping, &m)->status, 503);
    EXPECT_EQ(get(s, "/rest/v1/projects?select=id", &m)->status, 200);  // another path is untouched
    EXPECT_EQ(get(s, ping, &m)->status, 503);
    EXPECT_EQ(get(s, ping, &m)->status, 200);  // the count is used up

    knob({{"prefix", "/rest/v1/profiles"}, {"drop", true}});
    auto dropped = get(s, ping, &m);
    EXPECT_FALSE(dropped);  // the connection closed without an answer
    EXPECT_EQ(get(s, ping, &m)->status, 200);

    knob({{"prefix", "/rest/v1/profiles"}, {"delay_ms", 400}});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get(s, ping, &m)->status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));

    // The request log shows what was sent, with the device headers.
    auto h = m.auth();
    h.emplace("x-corvane-device", "dev-1");
    s.client().Get(ping, h);
    auto log = body_json(s.client().Get("/__test/requests"));
    ASSERT_TRUE(log.is_array());
    EXPECT_EQ(log.back()["headers"]["x-corvane-device"], "dev-1");
    EXPECT_EQ(log.back()["target"], ping);
    EXPECT_EQ(log.back()["status"], 200);

    // Each entry gains its answer, an injected failure's too; a refused token trade also says why.
    knob({{"prefix", "/rest/v1/profiles"}, {"status", 503}});
    get(s, ping, &m);
    const auto token = [&](const std::string& t) {
        return s.client().Post("/auth/v1/token?grant_type=refresh_token", {{"apikey", kAnonKey}},
                               json{{"refresh_token", t}}.dump(), "application/json");
    };
    ASSERT_EQ(token(m.refresh)->status, 200);
    ASSERT_EQ(token(m.refresh)->status, 400);
    log = body_json(s.client().Get("/__test/requests"));
    ASSERT_GE(log.size(), 3u);
    const json& failed = log[log.size() - 3];
    EXPECT_EQ(failed["status"], 503);
    EXPECT_FALSE(failed.contains("error"));
    EXPECT_EQ(log[log.size() - 2]["status"], 200);
    EXPECT_EQ(log.back()["status"], 400);
    EXPECT_EQ(log.back()["error"], "Invalid Refresh Token: Already Used");

    EXPECT_EQ(s.client().Post("/__test/faults", R"({"prefix":"nope"})", "application/json")->status, 400);
}

// Reads what the server sends until it has answered `answers` times or closed the connection.
std::string read_answers(int fd, int answers) {
    std::string got;
    char buf[4096];
    for (;;) {
        int seen = 0;
        for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++seen;
        if (seen >= answers && got.rfind("\r\n\r\n") != std::string::npos) {
            // The last answer is whole once its body (Content-Length) is in.
            const size_t head_end = got.rfind("\r\n\r\n") + 4;
            const size_t len_at = got.rfind("Content-Length: ");
            const size_t len = len_at == std::string::npos ? 0 : std::stoul(got.substr(len_at + 16));
            if (got.size() >= head_end + len) return got;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

TEST(Knobs, AnInjectedFailureLeavesNoBodyOnTheConnection) {
    Server s;
    // The body comes in a write of its own after the head: a server that answers before reading
    // it reads it as the start of the next request.
    for (const std::string path : {"/rest/v1/activity_blocks?on_conflict=id", "/auth/v1/token?grant_type=refresh_token",
                                   "/storage/v1/object/screenshots/b/image.jpg", "/no/route/here"}) {
        SCOPED_TRACE(path);
        const std::string prefix = path.substr(0, path.find('?'));
        auto r = s.client().Post("/__test/faults", json{{"prefix", prefix}, {"method", "POST"}, {"status", 503}}.dump(),
                                 "application/json");
        ASSERT_EQ(r->status, 200);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(s.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string body = "[{\"id\":\"" + std::string(200, 'a') + "\"}]";
        const std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        const std::string next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        const auto logged = [&] {
            size_t n = 0;
            for (const auto& e : body_json(s.client().Get("/__test/requests")))
                if (e["path"] == prefix && e["method"] == "POST") ++n;
            return n;
        };
        const size_t before = logged();
        ASSERT_EQ(send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        // The server has read the head (its request log shows it) before the body is sent.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (logged() == before) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the head never reached the server";
            std::this_thread::yield();
        }
        ASSERT_EQ(send(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
        const std::string first = read_answers(fd, 1);
        EXPECT_EQ(first.rfind("HTTP/1.1 503", 0), 0u) << first;
        // The next request on the same connection, once the answer is in (as a browser sends it).
        ASSERT_EQ(send(fd, next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));
        const std::string second = read_answers(fd, 1);
        close(fd);
        EXPECT_EQ(second.rfind("HTTP/1.1 200 OK", 0), 0u) << second;
        EXPECT_NE(second.find("Corvane dev backend"), std::string::npos) << second;
    }
}

TEST(Knobs, AbsentUnlessAskedFor) {
    Server s({}, false);
    EXPECT_EQ(s.client().Post("/__test/faults", R"({"prefix":"/rest/v1/","status":500})", "application/json")->status, 404);
    EXPECT_EQ(s.client().Post("/__test/tokens", R"({"expire_now":true})", "application/json")->status, 404);
    Member m = sign_in(s, "demo", kDemoPassword);
    EXPECT_EQ(get(s, "/rest/v1/profiles?select=id&limit=1", &m)->status, 200);
}

TEST(Cli, BadArgumentsAreRefused) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--bogus-flag"}, {"--port", "70000"}, {"--port", "abc"}, {"seed"}, {"--jwt-secret", "short"}}) {
        std::string out;
        EXPECT_EQ(run_devserver(args, &out), 2) << args[0];
    }
}

}  // namespace
