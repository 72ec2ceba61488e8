// Hostile and out-of-range input: deeply nested JSON, over-long time texts, numbers beyond the
// range they are read into, and such values already stored. Each is refused or read safely, and
// the server keeps answering.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "db.hpp"
#include "harness.hpp"
#include "util.hpp"

using namespace devtest;

namespace {

constexpr int kDeep = 100000;

// JSON nested `depth` levels deep, built as text: the test's own JSON library would recurse
// as deeply to write it.
std::string nested_array(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string nested_object(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    return s + std::string(depth, '}');
}

// Splices raw JSON text into an object's text in place of the string value "@RAW@".
std::string with_raw(const json& obj, const std::string& raw) {
    std::string s = obj.dump();
    const auto at = s.find("\"@RAW@\"");
    return s.substr(0, at) + raw + s.substr(at + 7);
}

httplib::Headers headers(const Member* who) {
    return who ? who->auth() : httplib::Headers{{"apikey", kAnonKey}};
}

// Whether the server still answers a plain backend request.
bool answers(const Server& s, const Member& who) {
    auto r = post(s, "/rest/v1/rpc/is_free_mode", &who, json::object());
    return r && r->status == 200;
}

TEST(TimeTexts, ReadInOnePassWithoutBacktracking) {
    using devserver::parse_iso_ms;
    const std::int64_t base = 1775037600000;  // 2026-04-01T10:00:00Z
    const std::string spaces(50000, ' ');
    struct Case {
        std::string text;
        std::optional<std::int64_t> ms;
    };
    const std::vector<Case> cases = {
        {"2026-04-01T10:00:00.000Z", base},
        {"  2026-04-01 10:00:00.5z  ", base + 500},
        {"2026-04-01T10:00:00,123456789Z", base + 123},
        {"2026-04-01T10:00", base},
        {"2026-04-01T15:30:00+05:30", base},
        {"2026-04-01T15:30:00 +0530", base},
        {"2026-04-01T07:00:00-03", base},
        {"2026-04-01", base - 10 * 3600000},
        {"2026-04-01 ", base - 10 * 3600000},
        {"yesterday", std::nullopt},
        {"2026-04-01T", std::nullopt},
        {"2026-04-01T10:00:00.", std::nullopt},
        {"2026-04-01T10:00:00.1234567890Z", std::nullopt},
        {"2026-04-01T10:00:00+05:", std::nullopt},
        {"2026-04-01T10:00:00+053", std::nullopt},
        {"2026-04-01T10:00:00Z x", std::nullopt},
        {"2026-13-01T10:00:00Z", std::nullopt},
        {"2026-04-01T24:00:00Z", std::nullopt},
        // Long runs of white space: refused by length, in time proportional to it.
        {spaces + "2026-04-01T10:00:00Z", std::nullopt},
        {"2026-04-01T10:00:00" + spaces + "Z", std::nullopt},
        {spaces, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string shown = c.text.size() > 40 ? c.text.substr(0, 20) + "… (" + std::to_string(c.text.size()) + ")" : c.text;
        EXPECT_EQ(parse_iso_ms(c.text), c.ms) << "\"" << shown << "\"";
    }
}

TEST(TimeTexts, WorkspaceOffsetsReadInOnePass) {
    const std::string spaces(100000, ' ');
    struct Case {
        std::string text;
        int minutes;
    };
    const std::vector<Case> cases = {
        {"UTC+5:30", 330},  {"utc -3:30", -210}, {"UTC-0:30", -30},          {"UTC+0530", 330},
        {"UTC+14", 840},    {"(UTC+03:00) Moscow", 180}, {"UTC", 0},         {"GMT+2", 0},
        {"Europe/Berlin", 0}, {"", 0},           {"UTC+530", 53 * 60},       {"UTC utc+2", 120},
        {"UTC" + spaces, 0}, {"UTC" + spaces + "+5", 300}, {std::string(30000, 'u') + "UTC" + spaces, 0},
    };
    for (const auto& c : cases) {
        const std::string shown = c.text.size() > 40 ? c.text.substr(0, 20) + "… (" + std::to_string(c.text.size()) + ")" : c.text;
        EXPECT_EQ(devserver::tz_offset_minutes(c.text), c.minutes) << "\"" << shown << "\"";
    }
}

class Hostile : public SeededSuite<Hostile> {};

TEST_F(Hostile, InputIsRefusedWithAClearErrorAndTheServerKeepsServing) {
    const std::string session = uuid(), block = uuid(), start = "2026-04-02T09:00:00.000Z";
    ASSERT_EQ(post(*server, "/rest/v1/tracking_sessions", demo,
                   {{"id", session}, {"workspace_id", kOwnedWs}, {"user_id", demo->id}, {"started_at", start}})->status, 201);
    json minutes = json::array();
    for (int i = 0; i < 10; ++i) minutes.push_back({{"m", i + 1}, {"k", 1}, {"q", {1, 1, 1, 1}}});
    const json block_row = {{"id", block}, {"workspace_id", kOwnedWs}, {"user_id", demo->id}, {"started_at", start},
                            {"duration_seconds", 600}, {"session_id", session}, {"minutes", minutes}};
    ASSERT_EQ(post(*server, "/rest/v1/activity_blocks", demo, block_row)->status, 201);
    const std::string ws_path = std::string("/rest/v1/workspaces?id=eq.") + kOwnedWs;
    const json ws_before = body_json(get(*server, ws_path + "&select=timezone", demo));

    const Member anon{"", kAnonKey, ""};  // the publishable key as bearer, as signed-out error reports send
    auto new_block = [&](const char* key, const std::string& raw) {
        json b = {{"id", uuid()}, {"workspace_id", kOwnedWs}, {"user_id", demo->id}, {"started_at", iso_now_plus(0)},
                  {key, "@RAW@"}};
        return with_raw(b, raw);
    };
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        const Member* who;
        std::string body;
        int status;
        const char* says;  // a part of the error message
    };
    const std::vector<Case> cases = {
        // Nesting: refused before anything walks the value.
        {"signed-out error report with a deeply nested message", "POST", "/rest/v1/rpc/report_error", &anon,
         with_raw({{"p_source", "x"}, {"p_message", "@RAW@"}}, nested_array(kDeep)), 400, "nests deeper than 256"},
        {"error report with a deeply nested object", "POST", "/rest/v1/rpc/report_error", &anon,
         with_raw({{"p_message", "@RAW@"}}, nested_object(kDeep)), 400, "nests deeper than 256"},
        {"block with deeply nested minutes", "POST", "/rest/v1/activity_blocks", demo,
         new_block("minutes", nested_array(kDeep)), 400, "nests deeper than 256"},
        {"block changed to deeply nested minutes", "PATCH", "/rest/v1/activity_blocks?id=eq." + block, demo,
         with_raw({{"minutes", "@RAW@"}}, nested_array(kDeep)), 400, "nests deeper than 256"},
        {"desktop sign-in with a deeply nested tag", "POST", "/api/desktop/login", nullptr,
         with_raw({{"tag", "@RAW@"}, {"password", "x"}}, nested_object(kDeep)), 400, "tag and password"},
        // Over-long texts.
        {"session start after 50,000 spaces", "POST", "/rest/v1/tracking_sessions", demo,
         json{{"id", uuid()}, {"workspace_id", kOwnedWs}, {"user_id", demo->id},
              {"started_at", std::string(50000, ' ') + "2026-04-02T09:00:00Z"}}.dump(),
         400, "longer than 64 characters"},
        {"workspace time zone of UTC and 100,000 spaces", "PATCH", ws_path, demo,
         json{{"timezone", "UTC" + std::string(100000, ' ')}}.dump(), 400, "value too long"},
        // Numbers beyond the range they are read into: refused, never wrapped or clamped.
        {"away minute 2^32 (would wrap to 0)", "POST", "/rest/v1/rpc/mark_away", demo,
         with_raw({{"p_block", block}, {"p_idx", "@RAW@"}}, "[4294967296]"), 400, "out of range"},
        {"tracked seconds 2^64-1 (would wrap to -1)", "POST", "/rest/v1/activity_blocks", demo,
         new_block("duration_seconds", "18446744073709551615"), 400, "out of range"},
        {"tracked seconds 1e300", "POST", "/rest/v1/activity_blocks", demo, new_block("duration_seconds", "1e300"), 400,
         "out of range"},
        {"tracked seconds as a text past 2^63", "POST", "/rest/v1/activity_blocks", demo,
         new_block("duration_seconds", "\"99999999999999999999\""), 400, "out of range"},
        {"filter on a number past 2^63", "GET", "/rest/v1/activity_blocks?seq=eq.99999999999999999999", demo, "", 400,
         "out of range"},
        {"limit past 2^63", "GET", "/rest/v1/activity_blocks?limit=99999999999999999999", demo, "", 400, "limit"},
    };
    for (const auto& c : cases) {
        auto h = headers(c.who);
        httplib::Result r = std::string(c.method) == "GET"    ? server->client().Get(c.path, h)
                            : std::string(c.method) == "POST" ? server->client().Post(c.path, h, c.body, "application/json")
                                                              : server->client().Patch(c.path, h, c.body, "application/json");
        ASSERT_TRUE(r) << c.name << ": no answer";
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body.substr(0, 300);
        const json b = body_json(r);
        const std::string message = b.is_object() ? b.value("message", b.value("error", "")) : "";
        EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << r->body.substr(0, 300);
        ASSERT_TRUE(answers(*server, *demo)) << "the server stopped answering after: " << c.name;
    }

    // Nothing was changed by the refused requests.
    EXPECT_EQ(body_json(get(*server, ws_path + "&select=timezone", demo)), ws_before);
    const json row = body_json(get(*server, "/rest/v1/activity_blocks?id=eq." + block + "&select=duration_seconds,minutes", demo));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]["duration_seconds"], 600);
    EXPECT_EQ(row[0]["minutes"], minutes);
}

TEST_F(Hostile, AHugeSignedLifetimeGivesTheLongestOneNotAnExpiredAddress) {
    const std::string session = uuid(), block = uuid();
    ASSERT_EQ(post(*server, "/rest/v1/tracking_sessions", demo,
                   {{"id", session}, {"workspace_id", kOwnedWs}, {"user_id", demo->id}, {"started_at", iso_now_plus(0)}})->status, 201);
    ASSERT_EQ(post(*server, "/rest/v1/activity_blocks", demo,
                   {{"id", block}, {"workspace_id", kOwnedWs}, {"user_id", demo->id}, {"started_at", iso_now_plus(0)},
                    {"session_id", session}})->status, 201);
    auto h = demo->auth();
    h.emplace("x-upsert", "true");
    ASSERT_EQ(server->client().Post("/storage/v1/object/screenshots/" + block + "/image.jpg", h, "jpeg", "image/jpeg")->status, 200);
    for (const char* lifetime : {"3600", "1e300"}) {
        auto sign = server->client().Post("/storage/v1/object/sign/screenshots/" + block + "/image.jpg", demo->auth(),
                                          std::string("{\"expiresIn\":") + lifetime + "}", "application/json");
        ASSERT_TRUE(sign);
        ASSERT_EQ(sign->status, 200) << lifetime << ": " << sign->body;
        auto open = server->client().Get("/storage/v1" + body_json(sign)["signedURL"].get<std::string>());
        ASSERT_TRUE(open);
        EXPECT_EQ(open->status, 200) << lifetime << ": " << open->body;
        EXPECT_EQ(open->body, "jpeg") << lifetime;
    }
}

// Values stored before they were refused (or written to the database by other means) are read
// without harm: every request on them still answers.
TEST(StoredData, HostileValuesAlreadyStoredAreReadSafely) {
    TempFolder data;
    Server server({"--data", data.path.string(), "--seed"});
    const Member demo = sign_in(server, "demo", kDemoPassword);
    const std::string session = uuid(), block = uuid(), start = iso_now_plus(-60000);
    ASSERT_EQ(post(server, "/rest/v1/tracking_sessions", &demo,
                   {{"id", session}, {"workspace_id", kOwnedWs}, {"user_id", demo.id}, {"started_at", start}})->status, 201);
    ASSERT_EQ(post(server, "/rest/v1/activity_blocks", &demo,
                   {{"id", block}, {"workspace_id", kOwnedWs}, {"user_id", demo.id}, {"started_at", start},
                    {"duration_seconds", 300}, {"session_id", session}})->status, 201);
    {
        devserver::Db db((data.path / "devserver.sqlite").string());
        db.run("UPDATE workspaces SET timezone = ? WHERE id = ?", {"UTC" + std::string(100000, ' '), std::string(kOwnedWs)});
        db.run("UPDATE activity_blocks SET minutes = ? WHERE id = ?", {nested_array(kDeep), block});
    }

    auto totals = post(server, "/rest/v1/rpc/my_workspace_totals", &demo, {{"p_workspace", kOwnedWs}});
    ASSERT_TRUE(totals) << "totals: no answer";
    ASSERT_EQ(totals->status, 200) << totals->body;
    const json t = body_json(totals);
    ASSERT_TRUE(t.is_array() && t.size() == 1) << totals->body;
    for (const char* k : {"today_minutes", "week_minutes", "month_minutes"}) EXPECT_TRUE(t[0][k].is_number()) << k;

    auto read = get(server, "/rest/v1/activity_blocks?id=eq." + block + "&select=minutes", &demo);
    ASSERT_TRUE(read) << "block read: no answer";
    ASSERT_EQ(read->status, 200);
    EXPECT_EQ(body_json(read)[0]["minutes"], nested_array(kDeep));  // answered as the stored text

    auto away = post(server, "/rest/v1/rpc/mark_away", &demo, {{"p_block", block}, {"p_idx", {0}}});
    ASSERT_TRUE(away) << "mark_away: no answer";
    EXPECT_EQ(away->status, 200) << away->body;

    auto ws = get(server, std::string("/rest/v1/workspaces?select=timezone&id=eq.") + kOwnedWs, &demo);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->status, 200);
    EXPECT_TRUE(answers(server, demo));
}

}  // namespace
