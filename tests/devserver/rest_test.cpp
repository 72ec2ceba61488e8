// The REST tables over real HTTP: the page's request forms, upserts, and who may see and change what.
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace devtest;

namespace {

class Rest : public SeededSuite<Rest> {
protected:

    static json session_row(const Member& m, const std::string& id, const std::string& ws = kOwnedWs) {
        return {{"id", id}, {"workspace_id", ws}, {"user_id", m.id}, {"started_at", "2026-03-02T09:00:00.000Z"},
                {"ended_at", nullptr}, {"focus", ""}, {"project_id", nullptr}};
    }
    static json block_row(const Member& m, const std::string& id, const std::string& session, const std::string& start,
                          int secs, bool complete) {
        return {{"id", id}, {"workspace_id", kOwnedWs}, {"user_id", m.id}, {"started_at", start}, {"focus", "x"},
                {"project_id", nullptr}, {"is_manual", false}, {"duration_seconds", secs}, {"is_complete", complete},
                {"session_id", session}, {"seq", 0}, {"active_app", "Editor"}, {"gaps", json::array()},
                {"minutes", json::array({{{"m", 1}, {"k", 2}, {"q", {1, 0, 0, 1}}}})}};
    }
    static httplib::Result upsert(const std::string& path, const Member& m, const json& rows) {
        return post(*server, path, &m, rows, {{"Prefer", "resolution=merge-duplicates,return=minimal"}});
    }
    static httplib::Result upsert_sessions(const Member& m, const json& rows) {
        return upsert("/rest/v1/tracking_sessions?on_conflict=id", m, rows);
    }
    static httplib::Result upsert_blocks(const Member& m, const json& rows) {
        return upsert("/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at", m, rows);
    }
    static json blocks_of(const Member& m, const std::string& session) {
        return body_json(get(*server, "/rest/v1/activity_blocks?session_id=eq." + session +
                                          "&select=id,started_at,duration_seconds,is_complete,seq&order=started_at.asc",
                             &m));
    }

};

TEST_F(Rest, PageReadFormsAnswerTheMembersRows) {
    const std::string cols = "id,name,emoji,logo_url,workspace_code,timezone,week_start_day";
    auto profile = body_json(get(*server, "/rest/v1/profiles?id=eq." + demo->id + "&select=tag,name,family,color,photo_url&limit=1", demo));
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0]["tag"], "demo");
    EXPECT_EQ(profile[0].size(), 5u);

    auto owned = body_json(get(*server, "/rest/v1/workspaces?owner_id=eq." + demo->id + "&select=" + cols, demo));
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0]["id"], kOwnedWs);
    EXPECT_EQ(owned[0]["week_start_day"], 1);

    auto members = body_json(get(*server, "/rest/v1/workspace_members?user_id=eq." + demo->id + "&select=has_seat,workspaces(" + cols + ")", demo));
    ASSERT_EQ(members.size(), 2u);
    std::map<std::string, bool> seats;
    for (const auto& m : members) {
        ASSERT_TRUE(m["workspaces"].is_object());
        EXPECT_EQ(m["workspaces"].size(), 7u);
        seats[m["workspaces"]["id"]] = m["has_seat"].get<bool>();
    }
    EXPECT_EQ(seats, (std::map<std::string, bool>{{kSeatWs, true}, {kNoSeatWs, false}}));

    // Unarchived projects in name order.
    auto projects = body_json(get(*server, std::string("/rest/v1/projects?select=id,name,client,color&archived=eq.false&workspace_id=eq.") + kOwnedWs + "&order=name.asc", demo));
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0]["name"], "Internal tools");
    EXPECT_EQ(projects[1]["name"], "Website redesign");

    auto guide = body_json(get(*server, "/rest/v1/consent_documents?surface=eq.desktop-tracker&doc_type=eq.guide&is_active=eq.true&select=id,version,content,content_hash&limit=1", demo));
    ASSERT_EQ(guide.size(), 1u);
    EXPECT_EQ(guide[0]["version"], "1.0");
    EXPECT_FALSE(guide[0]["content"].get<std::string>().empty());

    auto ping = get(*server, "/rest/v1/profiles?select=id&limit=1", demo);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
}

TEST_F(Rest, MembersCannotChangeWorkspacesSeatsOrProjectsTheyDoNotOwn) {
    const std::string seat_row = std::string("/rest/v1/workspace_members?select=has_seat&workspace_id=eq.") + kNoSeatWs;
    EXPECT_EQ(patch(*server, std::string("/rest/v1/workspace_members?workspace_id=eq.") + kNoSeatWs, demo, {{"has_seat", true}})->status, 204);
    EXPECT_EQ(body_json(get(*server, seat_row, demo))[0]["has_seat"], false);
    EXPECT_EQ(patch(*server, std::string("/rest/v1/workspaces?id=eq.") + kSeatWs, demo, {{"owner_id", demo->id}})->status, 204);
    EXPECT_EQ(body_json(get(*server, std::string("/rest/v1/workspaces?select=owner_id&id=eq.") + kSeatWs, demo))[0]["owner_id"], alex->id);
    json project = {{"workspace_id", kSeatWs}, {"name", "Sneaky"}};
    EXPECT_EQ(post(*server, "/rest/v1/projects", demo, project)->status, 403);
    json join = {{"workspace_id", kOwnedWs}, {"user_id", alex->id}, {"has_seat", true}};
    EXPECT_EQ(post(*server, "/rest/v1/workspace_members", alex, join)->status, 403);
    // The owner may: a project added by alex to the seat workspace shows up for demo.
    EXPECT_EQ(post(*server, "/rest/v1/projects", alex, {{"workspace_id", kSeatWs}, {"name", "Added"}})->status, 201);
    auto names = body_json(get(*server, std::string("/rest/v1/projects?select=name&archived=eq.false&workspace_id=eq.") + kSeatWs + "&order=name.asc", demo));
    EXPECT_EQ(names[0]["name"], "Added");
}

TEST_F(Rest, MembersSeeOnlyTheirOwnWorkspacesAndProjects) {
    // alex owns the seat and no-seat workspaces but not demo's own one.
    auto ws = body_json(get(*server, std::string("/rest/v1/workspaces?select=id&id=eq.") + kOwnedWs, alex));
    EXPECT_EQ(ws, json::array());
    auto projects = body_json(get(*server, std::string("/rest/v1/projects?select=id&workspace_id=eq.") + kOwnedWs, alex));
    EXPECT_EQ(projects, json::array());
    // The owner sees the memberships of the workspace; demo does not see alex's profile.
    auto rows = body_json(get(*server, std::string("/rest/v1/workspace_members?select=user_id&workspace_id=eq.") + kSeatWs, alex));
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(body_json(get(*server, "/rest/v1/profiles?select=id&id=eq." + alex->id, demo)), json::array());
}

TEST_F(Rest, SessionUpsertIsIdempotentAndUpdatesInPlace) {
    const std::string id = uuid();
    for (int i = 0; i < 2; ++i) {
        auto r = upsert_sessions(*demo, json::array({session_row(*demo, id)}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 201) << r->body;
        EXPECT_TRUE(r->body.empty());
    }
    json ended = session_row(*demo, id);
    ended["ended_at"] = "2026-03-02T10:00:00.000+00:00";
    ended["focus"] = "review";
    ASSERT_EQ(upsert_sessions(*demo, json::array({ended}))->status, 201);
    auto rows = body_json(get(*server, "/rest/v1/tracking_sessions?id=eq." + id + "&select=id,ended_at,focus", demo));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["focus"], "review");
    EXPECT_EQ(rows[0]["ended_at"], "2026-03-02T10:00:00.000Z");
}

TEST_F(Rest, BlockUpsertIsKeyedOnWorkspaceMemberAndStart) {
    const std::string session = uuid();
    ASSERT_EQ(upsert_sessions(*demo, json::array({session_row(*demo, session)}))->status, 201);
    const std::string start = "2026-03-02T09:00:00.000Z";
    ASSERT_EQ(upsert_blocks(*demo, json::array({block_row(*demo, uuid(), session, start, 120, false)}))->status, 201);
    // Same start, another id (a re-send): the row is replaced, not doubled.
    const std::string later_id = uuid();
    auto r = upsert_blocks(*demo, json::array({block_row(*demo, later_id, session, "2026-03-02T09:00:00Z", 600, true)}));
    ASSERT_EQ(r->status, 201) << r->body;
    ASSERT_EQ(upsert_blocks(*demo, json::array({block_row(*demo, later_id, session, start, 600, true)}))->status, 201);
    auto rows = blocks_of(*demo, session);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], later_id);
    EXPECT_EQ(rows[0]["duration_seconds"], 600);
    EXPECT_EQ(rows[0]["is_complete"], true);
    auto full = body_json(get(*server, "/rest/v1/activity_blocks?id=eq." + later_id + "&select=minutes,gaps", demo));
    EXPECT_EQ(full[0]["minutes"][0]["k"], 2);
    EXPECT_TRUE(full[0]["gaps"].is_array());
}

TEST_F(Rest, RecoverySweepFormsReadAndPatch) {
    const std::string session = uuid();
    ASSERT_EQ(upsert_sessions(*demo, json::array({session_row(*demo, session)}))->status, 201);
    json blocks = json::array({block_row(*demo, uuid(), session, "2026-03-02T09:10:00.000Z", 125, false),
                               block_row(*demo, uuid(), session, "2026-03-02T09:00:00.000Z", 600, false)});
    ASSERT_EQ(upsert_blocks(*demo, blocks)->status, 201);

    auto open = body_json(get(*server, "/rest/v1/tracking_sessions?user_id=eq." + demo->id + "&ended_at=is.null&select=id,workspace_id,started_at", demo));
    bool found = false;
    for (const auto& s : open) found |= s["id"] == session;
    EXPECT_TRUE(found);

    auto rows = blocks_of(*demo, session);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["started_at"], "2026-03-02T09:00:00.000Z");  // earliest first
    const std::string last = rows[1]["id"];
    auto p1 = patch(*server, "/rest/v1/activity_blocks?id=eq." + last, demo, {{"is_complete", true}});
    EXPECT_EQ(p1->status, 204);
    auto p2 = patch(*server, "/rest/v1/tracking_sessions?id=eq." + session, demo, {{"ended_at", "2026-03-02T09:12:05.000Z"}});
    EXPECT_EQ(p2->status, 204);
    rows = blocks_of(*demo, session);
    EXPECT_EQ(rows[0]["is_complete"], false);  // only the patched block changed
    EXPECT_EQ(rows[1]["is_complete"], true);
    open = body_json(get(*server, "/rest/v1/tracking_sessions?id=eq." + session + "&ended_at=is.null&select=id", demo));
    EXPECT_EQ(open, json::array());
}

TEST_F(Rest, AnotherMemberCannotReadOrChangeRows) {
    const std::string session = uuid();
    ASSERT_EQ(upsert_sessions(*demo, json::array({session_row(*demo, session)}))->status, 201);
    const std::string block = uuid();
    ASSERT_EQ(upsert_blocks(*demo, json::array({block_row(*demo, block, session, "2026-03-03T09:00:00.000Z", 300, false)}))->status, 201);

    EXPECT_EQ(body_json(get(*server, "/rest/v1/tracking_sessions?id=eq." + session + "&select=id", alex)), json::array());
    EXPECT_EQ(body_json(get(*server, "/rest/v1/activity_blocks?id=eq." + block + "&select=id", alex)), json::array());

    // Writes aimed at demo's rows: refused, or matching nothing; demo's rows stay as they were.
    json takeover = session_row(*alex, session, kSeatWs);
    EXPECT_EQ(upsert_sessions(*alex, json::array({takeover}))->status, 403);
    json forged = session_row(*demo, uuid());
    EXPECT_EQ(post(*server, "/rest/v1/tracking_sessions", alex, forged)->status, 403);
    json foreign_session = block_row(*alex, uuid(), session, "2026-03-03T10:00:00.000Z", 60, false);
    foreign_session["workspace_id"] = kSeatWs;
    EXPECT_EQ(upsert_blocks(*alex, json::array({foreign_session}))->status, 403);
    EXPECT_EQ(patch(*server, "/rest/v1/activity_blocks?id=eq." + block, alex, {{"duration_seconds", 1}})->status, 204);
    EXPECT_EQ(del(*server, "/rest/v1/tracking_sessions?id=eq." + session, alex)->status, 204);

    auto rows = blocks_of(*demo, session);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["duration_seconds"], 300);
    auto s = body_json(get(*server, "/rest/v1/tracking_sessions?id=eq." + session + "&select=user_id,workspace_id", demo));
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["workspace_id"], kOwnedWs);

    // A member cannot write into a workspace they do not belong to, nor move their row to another member.
    EXPECT_EQ(upsert_sessions(*alex, json::array({session_row(*alex, uuid(), kOwnedWs)}))->status, 403);
    EXPECT_EQ(patch(*server, "/rest/v1/tracking_sessions?id=eq." + session, demo, {{"user_id", alex->id}})->status, 403);
}

TEST_F(Rest, BatchIsAllOrNothing) {
    const std::string good = uuid(), bad = uuid();
    json rows = json::array({session_row(*demo, good), session_row(*demo, bad, "no-such-workspace")});
    auto r = upsert_sessions(*demo, rows);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(body_json(get(*server, "/rest/v1/tracking_sessions?id=eq." + good + "&select=id", demo)), json::array());
}

TEST_F(Rest, ScreenshotRowsBelongToTheBlockOwner) {
    const std::string session = uuid(), block = uuid();
    ASSERT_EQ(upsert_sessions(*demo, json::array({session_row(*demo, session)}))->status, 201);
    ASSERT_EQ(upsert_blocks(*demo, json::array({block_row(*demo, block, session, "2026-03-04T09:00:00.000Z", 300, false)}))->status, 201);
    json row = {{"block_id", block}, {"image_path", block + "/image.jpg"}, {"thumb_path", block + "/thumb.jpg"},
                {"captured_at", "2026-03-04T09:03:00.000Z"}};
    auto r = post(*server, "/rest/v1/screenshots", demo, row, {{"Prefer", "return=minimal"}, {"x-corvane-device", "dev-42"}});
    EXPECT_EQ(r->status, 201) << r->body;
    auto stored = body_json(get(*server, "/rest/v1/screenshots?select=user_id,device_id&block_id=eq." + block, demo));
    EXPECT_EQ(stored[0]["user_id"], demo->id);  // taken from the token: the page does not send it
    EXPECT_EQ(stored[0]["device_id"], "dev-42");
    EXPECT_EQ(post(*server, "/rest/v1/screenshots", alex, row)->status, 403);
    const std::string q = "/rest/v1/screenshots?select=id&block_id=eq." + block + "&limit=1";
    EXPECT_EQ(body_json(get(*server, q, demo)).size(), 1u);
    EXPECT_EQ(body_json(get(*server, q, alex)), json::array());
    EXPECT_EQ(del(*server, "/rest/v1/screenshots?block_id=eq." + block, demo)->status, 204);
    EXPECT_EQ(body_json(get(*server, q, demo)), json::array());
}

TEST_F(Rest, BadRequestsAnswerPostgrestErrors) {
    struct Case {
        const char* name;
        std::function<httplib::Result()> send;
        int status;
    };
    const std::vector<Case> cases = {
        {"unknown table", [] { return get(*server, "/rest/v1/nope?select=id", demo); }, 404},
        {"unknown column in select", [] { return get(*server, "/rest/v1/projects?select=id,secret", demo); }, 400},
        {"unknown filter column", [] { return get(*server, "/rest/v1/projects?secret=eq.1", demo); }, 400},
        {"unknown operator", [] { return get(*server, "/rest/v1/projects?name=near.1", demo); }, 400},
        {"unknown embed", [] { return get(*server, "/rest/v1/projects?select=id,screenshots(id)", demo); }, 400},
        {"bad limit", [] { return get(*server, "/rest/v1/projects?limit=-1", demo); }, 400},
        {"unknown body column", [] { return post(*server, "/rest/v1/tracking_sessions", demo, {{"id", uuid()}, {"nope", 1}}); }, 400},
        {"bad time", [] {
             json s = session_row(*demo, uuid());
             s["started_at"] = "yesterday";
             return post(*server, "/rest/v1/tracking_sessions", demo, s);
         }, 400},
        {"missing required column", [] { return post(*server, "/rest/v1/tracking_sessions", demo, {{"id", uuid()}}); }, 400},
        {"bad json", [] {
             return server->client().Post("/rest/v1/tracking_sessions", demo->auth(), "{not json", "application/json");
         }, 400},
        {"on_conflict without a unique key", [] { return upsert("/rest/v1/activity_blocks?on_conflict=focus", *demo, json::array()); }, 400},
        {"plain insert of an existing id", [] {
             json s = session_row(*demo, uuid());
             post(*server, "/rest/v1/tracking_sessions", demo, s);
             return post(*server, "/rest/v1/tracking_sessions", demo, s);
         }, 409},
        {"write without a member token", [] { return post(*server, "/rest/v1/tracking_sessions", nullptr, session_row(*demo, uuid())); }, 401},
        {"unknown function", [] { return post(*server, "/rest/v1/rpc/drop_everything", demo, json::object()); }, 404},
    };
    for (const auto& c : cases) {
        auto r = c.send();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
        auto b = body_json(r);
        EXPECT_TRUE(b.is_object() && b["message"].is_string()) << c.name << ": " << r->body;
    }
}

TEST_F(Rest, AnonymousReadsSeeNothing) {
    auto r = get(*server, "/rest/v1/tracking_sessions?select=id", nullptr);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_json(r), json::array());
}

}  // namespace
