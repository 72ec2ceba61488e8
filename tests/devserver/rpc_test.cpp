// Remote functions: free mode, error reports, time away and the workspace totals.
#include <gtest/gtest.h>

#include "app.hpp"
#include "rpc.hpp"
#include "harness.hpp"
#include "util.hpp"

using namespace devtest;

namespace {

class Rpc : public SeededSuite<Rpc> {
protected:
    // A finished block of `secs` seconds for demo, and a screenshot row for each capture moment.
    static std::string make_block(const std::string& start, int secs, const std::vector<std::string>& shots) {
        const std::string session = uuid(), block = uuid();
        json s = {{"id", session}, {"workspace_id", kOwnedWs}, {"user_id", demo->id}, {"started_at", start}};
        EXPECT_EQ(post(*server, "/rest/v1/tracking_sessions", demo, s)->status, 201);
        json minutes = json::array();
        for (int i = 0; i < 10; ++i) minutes.push_back({{"m", i}, {"k", 1}, {"q", {1, 1, 1, 1}}});
        json b = {{"id", block}, {"workspace_id", kOwnedWs}, {"user_id", demo->id}, {"started_at", start},
                  {"duration_seconds", secs}, {"is_complete", true}, {"session_id", session}, {"minutes", minutes}};
        EXPECT_EQ(post(*server, "/rest/v1/activity_blocks", demo, b)->status, 201);
        for (std::size_t i = 0; i < shots.size(); ++i) {
            json row = {{"block_id", block}, {"image_path", block + "/image" + std::to_string(i) + ".jpg"},
                        {"thumb_path", block + "/thumb" + std::to_string(i) + ".jpg"}, {"captured_at", shots[i]}};
            EXPECT_EQ(post(*server, "/rest/v1/screenshots", demo, row)->status, 201);
        }
        return block;
    }
};

TEST_F(Rpc, FreeModeAnswersAJsonBoolean) {
    auto r = post(*server, "/rest/v1/rpc/is_free_mode", demo, json::object());
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(body_json(r), false);
    ASSERT_EQ(server->client().Post("/__test/free-mode", R"({"on":true})", "application/json")->status, 200);
    EXPECT_EQ(body_json(post(*server, "/rest/v1/rpc/is_free_mode", demo, json::object())), true);
    server->client().Post("/__test/free-mode", R"({"on":false})", "application/json");
}

TEST_F(Rpc, ErrorReportsAreTakenWithTheMemberTokenOrThePublishableKey) {
    json report = {{"p_source", "tracker"}, {"p_message", "boom"}, {"p_stack", ""}, {"p_url", "s-login"}, {"p_app", "tracker 0.4.3 Linux"}};
    auto signed_in = post(*server, "/rest/v1/rpc/report_error", demo, report);
    EXPECT_GE(signed_in->status, 200);
    EXPECT_LT(signed_in->status, 300);
    Member anon{"", kAnonKey, ""};  // "Bearer " + the publishable key
    auto signed_out = post(*server, "/rest/v1/rpc/report_error", &anon, report);
    EXPECT_GE(signed_out->status, 200);
    EXPECT_LT(signed_out->status, 300);
}

TEST_F(Rpc, MarkAwayMarksMinutesAndAnswersTheScreenshotsInThem) {
    // Screenshots in minute 2 and minute 7 of a block of 600 s.
    const std::string block = make_block("2026-04-01T10:00:00.000Z", 600,
                                         {"2026-04-01T10:02:30.000Z", "2026-04-01T10:07:10.000Z"});
    auto r = post(*server, "/rest/v1/rpc/mark_away", demo, {{"p_block", block}, {"p_idx", {1, 2, 3}}});
    ASSERT_EQ(r->status, 200) << r->body;
    auto paths = body_json(r)["paths"];
    EXPECT_EQ(paths, json::array({block + "/image0.jpg", block + "/thumb0.jpg"}));

    auto row = body_json(get(*server, "/rest/v1/activity_blocks?id=eq." + block + "&select=duration_seconds,minutes", demo))[0];
    EXPECT_EQ(row["duration_seconds"], 420);
    const json removed = {{"m", 0}, {"k", 0}, {"q", {0, 0, 0, 0}}, {"x", true}, {"a", true}};
    for (int i = 0; i < 10; ++i) {
        if (i >= 1 && i <= 3) EXPECT_EQ(row["minutes"][i], removed) << i;
        else EXPECT_EQ(row["minutes"][i]["m"], i) << i;
    }
    auto shots = body_json(get(*server, "/rest/v1/screenshots?select=captured_at&block_id=eq." + block, demo));
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0]["captured_at"], "2026-04-01T10:07:10.000Z");

    // Marking the same minutes again takes no more time off.
    ASSERT_EQ(post(*server, "/rest/v1/rpc/mark_away", demo, {{"p_block", block}, {"p_idx", {2, 3}}})->status, 200);
    row = body_json(get(*server, "/rest/v1/activity_blocks?id=eq." + block + "&select=duration_seconds", demo))[0];
    EXPECT_EQ(row["duration_seconds"], 420);
}

TEST_F(Rpc, MarkAwayThatEmptiesABlockAnswersAllItsScreenshots) {
    const std::string block = make_block("2026-04-01T11:00:00.000Z", 150, {"2026-04-01T11:01:30.000Z"});
    auto r = post(*server, "/rest/v1/rpc/mark_away", demo, {{"p_block", block}, {"p_idx", {0, 1, 2}}});
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(body_json(r)["paths"].size(), 2u);
    auto row = body_json(get(*server, "/rest/v1/activity_blocks?id=eq." + block + "&select=duration_seconds", demo))[0];
    EXPECT_EQ(row["duration_seconds"], 0);
}

TEST_F(Rpc, MarkAwayAndTotalsRefuseOtherMembersAndBadArguments) {
    const std::string block = make_block("2026-04-01T12:00:00.000Z", 600, {});
    struct Case {
        const char* name;
        const Member* who;
        const char* fn;
        json body;
        int status;
    };
    const std::vector<Case> cases = {
        {"another member's block", alex, "mark_away", {{"p_block", block}, {"p_idx", {0}}}, 404},
        {"minute out of range", demo, "mark_away", {{"p_block", block}, {"p_idx", {10}}}, 400},
        {"indexes not a list", demo, "mark_away", {{"p_block", block}, {"p_idx", 1}}, 400},
        {"signed out", nullptr, "mark_away", {{"p_block", block}, {"p_idx", {0}}}, 401},
        {"totals of a workspace not one's own", alex, "my_workspace_totals", {{"p_workspace", kOwnedWs}}, 403},
        {"totals without a workspace", demo, "my_workspace_totals", json::object(), 400},
    };
    for (const auto& c : cases) {
        auto r = post(*server, std::string("/rest/v1/rpc/") + c.fn, c.who, c.body);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    }
    auto row = body_json(get(*server, "/rest/v1/activity_blocks?id=eq." + block + "&select=duration_seconds", demo))[0];
    EXPECT_EQ(row["duration_seconds"], 600);
}

TEST_F(Rpc, TotalsAnswerOneRowThatCountsABlockJustPushed) {
    auto before = body_json(post(*server, "/rest/v1/rpc/my_workspace_totals", demo, {{"p_workspace", kSeatWs}}));
    ASSERT_TRUE(before.is_array());
    ASSERT_EQ(before.size(), 1u);
    const std::string session = uuid();
    json s = {{"id", session}, {"workspace_id", kSeatWs}, {"user_id", demo->id}, {"started_at", iso_now_plus(-1000)}};
    ASSERT_EQ(post(*server, "/rest/v1/tracking_sessions", demo, s)->status, 201);
    json b = {{"id", uuid()}, {"workspace_id", kSeatWs}, {"user_id", demo->id}, {"started_at", iso_now_plus(-1000)},
              {"duration_seconds", 300}, {"session_id", session}};
    ASSERT_EQ(post(*server, "/rest/v1/activity_blocks", demo, b)->status, 201);
    auto after = body_json(post(*server, "/rest/v1/rpc/my_workspace_totals", demo, {{"p_workspace", kSeatWs}}))[0];
    for (const char* k : {"today_minutes", "week_minutes", "month_minutes"})
        EXPECT_EQ(after[k].get<int>() - before[0][k].get<int>(), 5) << k;
}

// Where today, the week and the month begin follows the workspace's own offset and week start.
TEST(Totals, PeriodsFollowTheWorkspaceTimeZone) {
    devserver::Settings settings;
    settings.memory = true;
    devserver::App app(settings);
    auto& db = app.db();
    db.run("INSERT INTO users (id, tag, password_hash) VALUES ('u1', 'u1', 'x')");
    struct Ws { const char* id; const char* tz; const char* week_start; };
    const Ws zones[] = {{"w-utc", nullptr, "1"}, {"w-east", "UTC+05:30", "1"}, {"w-west", "(UTC-05:00) Eastern", "sunday"}};
    for (const auto& z : zones)
        db.run("INSERT INTO workspaces (id, name, owner_id, timezone, week_start_day) VALUES (?, 'w', 'u1', ?, ?)",
               {std::string(z.id), z.tz ? devserver::SqlValue(std::string(z.tz)) : devserver::SqlValue(), std::string(z.week_start)});
    auto block = [&](const char* ws, const char* start, int secs) {
        db.run("INSERT INTO activity_blocks (id, workspace_id, user_id, started_at, duration_seconds) VALUES (?, ?, 'u1', ?, ?)",
               {devserver::new_uuid(), std::string(ws), std::string(start), std::int64_t{secs}});
    };
    // The same three blocks in every workspace: Sat 2026-05-30 21:00Z, Sun 05-31 20:00Z, Mon 06-01 02:00Z.
    for (const auto& z : zones) {
        block(z.id, "2026-05-30T21:00:00.000Z", 600);
        block(z.id, "2026-05-31T20:00:00.000Z", 1200);
        block(z.id, "2026-06-01T02:00:00.000Z", 1800);
    }
    const auto at = *devserver::parse_iso_ms("2026-06-01T03:00:00.000Z");
    struct Expect { const char* ws; int today, week, month; };
    const Expect cases[] = {
        // UTC: Monday June 1st; week from Monday; month from June 1st.
        {"w-utc", 30, 30, 30},
        // +05:30: local Monday 08:30; Sunday 20:00Z is Monday 01:30 local, so today holds both.
        {"w-east", 50, 50, 50},
        // -05:00: local Sunday May 31st 22:00; the Saturday block (16:00 local) is in May but
        // before the Sunday week start; today holds Sunday 15:00 and Sunday 21:00 local.
        {"w-west", 50, 50, 60},
    };
    for (const auto& c : cases) {
        auto t = devserver::workspace_totals(app, "u1", c.ws, at);
        EXPECT_EQ(t["today_minutes"], c.today) << c.ws;
        EXPECT_EQ(t["week_minutes"], c.week) << c.ws;
        EXPECT_EQ(t["month_minutes"], c.month) << c.ws;
    }
}

}  // namespace
