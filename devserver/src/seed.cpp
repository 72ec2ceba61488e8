#include "seed.hpp"

#include "auth.hpp"
#include "util.hpp"

namespace devserver {

namespace {

const char* kGuide = R"(<h2>How Corvane Tracker works</h2>
<p>While you run a session, the tracker records the time you start and stop, and cuts it into
10-minute blocks.</p>
<h3>What is recorded</h3>
<ul>
<li>For each minute: how many clicks, scrolls and key presses there were (never which keys).</li>
<li>For each block: the application most often in front.</li>
<li>One screenshot of your screens at a random moment in each block.</li>
</ul>
<h3>What you control</h3>
<ul>
<li>Nothing is recorded while no session runs.</li>
<li>You can delete the last screenshot while its block is still recording.</li>
<li>After 10 minutes without keyboard or mouse use you decide whether that time was work.</li>
</ul>
<p>Your workspace owner sees your totals and screenshots on the website.</p>)";

std::string password_or_random(const std::string& given) { return given.empty() ? random_token(12) : given; }

}  // namespace

void seed(App& app, std::ostream& out) {
    std::lock_guard lock(app.mutex);
    const std::string demo_pw = password_or_random(app.settings.demo_password);
    const std::string other_pw = password_or_random(app.settings.other_password);
    const std::string now = format_iso_ms(now_ms());
    Db& db = app.db();
    Transaction tx(db);
    const std::string demo = upsert_member(app, SeedIds::demo_user, app.settings.demo_tag, "demo@corvane.test", demo_pw);
    const std::string other = upsert_member(app, SeedIds::other_user, "alex", "alex@corvane.test", other_pw);

    const char* profile_sql =
        "INSERT INTO profiles (id, tag, name, family, color, photo_url, created_at) VALUES (?, ?, ?, ?, ?, NULL, ?) "
        "ON CONFLICT (id) DO NOTHING";
    db.run(profile_sql, {demo, app.settings.demo_tag, std::string("Dana"), std::string("Demo"), std::string("#4F7CFF"), now});
    db.run(profile_sql, {other, std::string("alex"), std::string("Alex"), std::string("Other"), std::string("#2FB67C"), now});

    const char* ws_sql =
        "INSERT INTO workspaces (id, name, emoji, logo_url, workspace_code, timezone, week_start_day, owner_id, created_at) "
        "VALUES (?, ?, ?, NULL, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING";
    db.run(ws_sql, {std::string(SeedIds::owned_ws), std::string("Demo Studio"), std::string("🎨"), std::string("DEMO01"),
                    std::string("UTC+02:00"), std::int64_t{1}, demo, now});
    db.run(ws_sql, {std::string(SeedIds::seat_ws), std::string("Northwind Labs"), std::string("🧪"), std::string("NWL042"),
                    std::string("(UTC-05:00) Eastern Time"), std::int64_t{0}, other, now});
    db.run(ws_sql, {std::string(SeedIds::no_seat_ws), std::string("Harbor Collective"), SqlValue(std::monostate{}),
                    std::string("HBR007"), std::string("UTC+05:30"), std::int64_t{6}, other, now});

    const char* member_sql =
        "INSERT INTO workspace_members (id, workspace_id, user_id, has_seat, created_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT DO NOTHING";
    db.run(member_sql, {std::string("b0000000-0000-4000-8000-000000000001"), std::string(SeedIds::seat_ws), demo, std::int64_t{1}, now});
    db.run(member_sql, {std::string("b0000000-0000-4000-8000-000000000002"), std::string(SeedIds::no_seat_ws), demo, std::int64_t{0}, now});

    const char* project_sql =
        "INSERT INTO projects (id, workspace_id, name, client, color, archived, created_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO NOTHING";
    struct P { const char* id; const char* ws; const char* name; const char* client; const char* color; int archived; };
    const P projects[] = {
        {"c0000000-0000-4000-8000-000000000001", SeedIds::owned_ws, "Website redesign", "Acme", "#FF7A59", 0},
        {"c0000000-0000-4000-8000-000000000002", SeedIds::owned_ws, "Internal tools", "", "#7C5CFF", 0},
        {"c0000000-0000-4000-8000-000000000003", SeedIds::owned_ws, "Old campaign", "Acme", "#999999", 1},
        {"c0000000-0000-4000-8000-000000000004", SeedIds::seat_ws, "Mobile app", "Northwind", "#00A3FF", 0},
        {"c0000000-0000-4000-8000-000000000005", SeedIds::seat_ws, "Research", "", "#FFD208", 0},
    };
    for (const auto& p : projects)
        db.run(project_sql, {std::string(p.id), std::string(p.ws), std::string(p.name), std::string(p.client),
                             std::string(p.color), std::int64_t{p.archived}, now});

    const char* doc_sql =
        "INSERT INTO consent_documents (id, surface, doc_type, version, content, content_hash, is_active, created_at) "
        "VALUES (?, 'desktop-tracker', 'guide', ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING";
    const std::string old_text = "<p>An earlier version of the tracking guide.</p>";
    db.run(doc_sql, {std::string("e0000000-0000-4000-8000-000000000001"), std::string("0.9"), old_text,
                     sha256_hex(old_text), std::int64_t{0}, now});
    db.run(doc_sql, {std::string("e0000000-0000-4000-8000-000000000002"), std::string("1.0"), std::string(kGuide),
                     sha256_hex(kGuide), std::int64_t{1}, now});
    tx.commit();

    out << "demo member: tag " << app.settings.demo_tag << "  password " << demo_pw << "\n"
        << "second member: tag alex  password " << other_pw << "\n"
        << "workspaces: Demo Studio (owned, UTC+02:00), Northwind Labs (member with seat, UTC-05:00), "
           "Harbor Collective (member without seat, UTC+05:30)\n";
    out.flush();
}

}  // namespace devserver
