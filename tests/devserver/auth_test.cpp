// Sign-in through the website API, token refresh with rotation, token lifetimes and the API key.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "harness.hpp"

using namespace devtest;

namespace {

httplib::Result refresh(const Server& s, const std::string& token) {
    return s.client().Post("/auth/v1/token?grant_type=refresh_token",
                           {{"apikey", kAnonKey}, {"Authorization", std::string("Bearer ") + kAnonKey}},
                           json{{"refresh_token", token}}.dump(), "application/json");
}

httplib::Result login(const Server& s, const json& body) {
    return s.client().Post("/api/desktop/login", body.dump(), "application/json");
}

TEST(Auth, LoginAnswersTokensOrARefusal) {
    Server s;
    struct Case {
        const char* name;
        json body;
        int status;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"right tag and password", {{"tag", "demo"}, {"password", kDemoPassword}}, 200, true},
        {"tag in another case, spaces around", {{"tag", "  DEMO "}, {"password", kDemoPassword}}, 200, true},
        {"wrong password", {{"tag", "demo"}, {"password", "nope"}}, 401, false},
        {"password with extra space", {{"tag", "demo"}, {"password", std::string(kDemoPassword) + " "}}, 401, false},
        {"unknown tag", {{"tag", "nobody"}, {"password", kDemoPassword}}, 401, false},
        {"empty password", {{"tag", "demo"}, {"password", ""}}, 400, false},
        {"missing fields", json::object(), 400, false},
    };
    for (const auto& c : cases) {
        auto r = login(s, c.body);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        auto b = body_json(r);
        EXPECT_EQ(b["ok"], c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(b["access_token"].is_string() && b["refresh_token"].is_string()) << c.name;
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
            EXPECT_NEAR(b["expires_at"].get<double>(), static_cast<double>(now + 3600), 5.0) << c.name;
            EXPECT_EQ(b["user"]["email"], "demo@corvane.test");
        } else {
            EXPECT_TRUE(b["error"].is_string() && !b["error"].get<std::string>().empty()) << c.name;
            EXPECT_FALSE(b.contains("access_token")) << c.name;
        }
    }
}

TEST(Auth, SeedKeepsOnlySlowSaltedHashesOfPasswords) {
    TempFolder dir;
    std::string out;
    ASSERT_EQ(run_devserver({"seed", "--data", dir.path.string()}, &out), 0);
    EXPECT_NE(out.find("tag demo"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("password ") + kDemoPassword), std::string::npos) << out;
    std::ifstream in(dir.path / "devserver.sqlite", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& f : std::filesystem::directory_iterator(dir.path))  // the write-ahead log too
        if (f.path().extension() == ".sqlite-wal") {
            std::ifstream w(f.path(), std::ios::binary);
            bytes.append((std::istreambuf_iterator<char>(w)), std::istreambuf_iterator<char>());
        }
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(kDemoPassword), std::string::npos);
    EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);

    // Seeding again keeps the data and the member; a server on the folder signs the member in.
    ASSERT_EQ(run_devserver({"seed", "--data", dir.path.string()}), 0);
    Member m;
    {
        Server s({"--data", dir.path.string()});
        m = sign_in(s, "demo", kDemoPassword);
        EXPECT_EQ(m.id, "d0000000-0000-4000-8000-000000000001");
    }
    // The signing secret is made once, readable by its owner only, and kept: tokens outlive a restart.
    auto perms = std::filesystem::status(dir.path / "jwt-secret").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Server again({"--data", dir.path.string()});
    EXPECT_EQ(get(again, "/rest/v1/profiles?select=id&limit=1", &m)->status, 200);
    EXPECT_EQ(refresh(again, m.refresh)->status, 200);
}

TEST(Auth, RefreshTokensRotateAndAUsedOneIsRefused) {
    Server s;
    Member m = sign_in(s, "demo", kDemoPassword);
    auto r1 = refresh(s, m.refresh);
    ASSERT_EQ(r1->status, 200) << r1->body;
    auto b1 = body_json(r1);
    for (const char* key : {"access_token", "refresh_token", "expires_at", "expires_in", "user"})
        EXPECT_TRUE(b1.contains(key)) << key;
    EXPECT_NE(b1["refresh_token"], m.refresh);
    EXPECT_EQ(b1["user"]["id"], m.id);
    EXPECT_EQ(b1["expires_in"], 3600);
    Member fresh{m.id, b1["access_token"], b1["refresh_token"]};
    EXPECT_EQ(get(s, "/rest/v1/profiles?select=id&limit=1", &fresh)->status, 200);

    // The first token again: refused, and the copy ends that sign-in, the newest token included.
    auto again = refresh(s, m.refresh);
    EXPECT_EQ(again->status, 400);
    EXPECT_TRUE(body_json(again)["error"].is_string());
    EXPECT_EQ(refresh(s, fresh.refresh)->status, 400);

    // Another sign-in of the same member is not touched.
    Member other = sign_in(s, "demo", kDemoPassword);
    EXPECT_EQ(refresh(s, other.refresh)->status, 200);
    EXPECT_EQ(refresh(s, "made-up")->status, 400);
    // The knob that kills every sign-in, for the page's "sign in again" path.
    Member last = sign_in(s, "demo", kDemoPassword);
    ASSERT_EQ(s.client().Post("/__test/tokens", R"({"revoke_refresh":true})", "application/json")->status, 200);
    EXPECT_EQ(refresh(s, last.refresh)->status, 400);
    EXPECT_EQ(refresh(s, "")->status, 400);
}

TEST(Auth, ExpiredOrForgedAccessTokensGet401) {
    Server s;
    Member m = sign_in(s, "demo", kDemoPassword);
    const std::string ping = "/rest/v1/profiles?select=id&limit=1";
    ASSERT_EQ(get(s, ping, &m)->status, 200);

    Member forged = m;
    forged.access[forged.access.size() - 2] = forged.access[forged.access.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(get(s, ping, &forged)->status, 401);
    Member other_server = m;
    {
        Server s2;
        other_server = sign_in(s2, "demo", kDemoPassword);  // same member id, another signing secret
    }
    EXPECT_EQ(get(s, ping, &other_server)->status, 401);

    // The knob that ends current access tokens: 401, and a refresh brings the member back.
    auto c = s.client();
    ASSERT_EQ(c.Post("/__test/tokens", R"({"expire_now":true})", "application/json")->status, 200);
    auto r = get(s, ping, &m);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(body_json(r)["message"], "JWT expired");
    auto b = body_json(refresh(s, m.refresh));
    Member renewed{m.id, b["access_token"], b["refresh_token"]};
    EXPECT_EQ(get(s, ping, &renewed)->status, 200);

    // Short lifetimes: the token answer says so and the token really lapses.
    ASSERT_EQ(c.Post("/__test/tokens", R"({"access_ttl":1})", "application/json")->status, 200);
    auto short_lived = body_json(refresh(s, renewed.refresh));
    EXPECT_EQ(short_lived["expires_in"], 1);
    Member brief{m.id, short_lived["access_token"], short_lived["refresh_token"]};
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(get(s, ping, &brief)->status, 401);
}

TEST(Auth, EveryBackendRequestNeedsTheApiKey) {
    Server s;
    Member m = sign_in(s, "demo", kDemoPassword);
    auto c = s.client();
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"GET", "/rest/v1/profiles?select=id&limit=1"},
        {"POST", "/rest/v1/rpc/is_free_mode"},
        {"POST", "/auth/v1/token?grant_type=refresh_token"},
        {"POST", "/storage/v1/object/sign/avatars/x.png"},
        {"DELETE", "/storage/v1/object/screenshots"},
    };
    for (const auto& key : {std::string(), std::string("wrong-key")}) {
        for (const auto& [method, path] : requests) {
            httplib::Headers h = {{"Authorization", "Bearer " + m.access}};
            if (!key.empty()) h.emplace("apikey", key);
            auto r = method == "GET" ? c.Get(path, h)
                     : method == "POST" ? c.Post(path, h, "{}", "application/json")
                                        : c.Delete(path, h, "{}", "application/json");
            ASSERT_TRUE(r) << path;
            EXPECT_EQ(r->status, 401) << method << " " << path << " key '" << key << "'";
            EXPECT_TRUE(body_json(r)["message"].is_string()) << path;
        }
    }
}

}  // namespace
