// The block spool through the command table: the Block reader and writer, save, mark, load,
// count, pruning, and files the reader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/command_table.hpp"
#include "store/block.hpp"
#include "store/json_scan.hpp"
#include "support/paths.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

class Spool : public ::testing::Test {
protected:
    test::ScopedDataHome home;

    fs::path file() const { return home.data() / "spool.json"; }

    Answer call(const char* name, const Json& args = Json::object()) {
        const Command* cmd = find_command(name);
        EXPECT_NE(cmd, nullptr) << name;
        return run_command(*cmd, args);
    }
    Json ok(const char* name, const Json& args = Json::object()) {
        Answer a = call(name, args);
        EXPECT_TRUE(a.ok) << name << ": " << a.error;
        return a.value;
    }
    std::string text() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void put(const std::string& t) {
        fs::create_directories(home.data());
        std::ofstream(file(), std::ios::binary) << t;
    }
    // The local ids in the file, in order, each with an 's' suffix when synced.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const Json& b : Json::parse(text())) out.push_back(b["local_id"].get<std::string>() + (b["synced"].get<bool>() ? "s" : ""));
        return out;
    }
};

Json block(const std::string& local_id, bool synced = false) {
    return Json{{"local_id", local_id},  {"id", "b-" + local_id}, {"workspace_id", "w"},
                {"user_id", "u"},        {"started_at", "2026-01-01T10:00:00.000Z"},
                {"focus", ""},           {"active_app", nullptr},  {"is_manual", false},
                {"activity_pct", 0},     {"mouse_pct", 0},         {"keyboard_pct", 0},
                {"minutes", "[]"},       {"tracked_secs", 600},    {"synced", synced},
                {"session_id", "s1"},    {"seq", 2},               {"gaps", "[]"},
                {"project_id", nullptr}};
}

std::string swap(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

Json without(Json j, std::initializer_list<const char*> keys) {
    for (const char* k : keys) j.erase(k);
    return j;
}

Json with(Json j, const char* key, Json v) {
    j[key] = std::move(v);
    return j;
}

// A file of `n` blocks, every one for which synced_at(i) is true marked synced.
template <class F>
std::string spool_text(int n, F synced_at) {
    std::vector<Block> v;
    for (int i = 0; i < n; ++i) {
        Block b = read_block_text(to_compact(block("k" + std::to_string(i), synced_at(i))));
        v.push_back(b);
    }
    return write_block_list(v);
}

}  // namespace

TEST_F(Spool, NoFileReadsEmptyAndOnlyWritesCreateIt) {
    EXPECT_EQ(ok("db_count_unsynced"), 0);
    EXPECT_EQ(ok("db_load_unsynced"), Json::array());
    EXPECT_FALSE(fs::exists(file()));

    ok("db_mark_synced", {{"localIds", {"nothing"}}});
    EXPECT_EQ(text(), "[]");

    fs::remove(file());
    ok("db_save_block", {{"block", block("a")}});
    EXPECT_EQ(text(), "[" + to_compact(block("a")) + "]");
}

TEST_F(Spool, WriterIsCompactInDeclaredOrderWithEscapes) {
    // Keys sent out of order, an unknown key, texts that need escapes and non-ASCII text.
    Json b = block("a");
    b.erase("local_id");
    b["zzz"] = Json{{"nested", {1, 2.5, nullptr}}};
    b["local_id"] = "a";
    b["focus"] = "tab\there \"quoted\" back\\slash \x01 née 日本 😀";
    b["minutes"] = R"([{"m":0,"k":3}])";
    ok("db_save_block", {{"block", b}});

    Json expect = block("a");
    expect["focus"] = b["focus"];
    expect["minutes"] = b["minutes"];
    EXPECT_EQ(text(), "[" + to_compact(expect) + "]");
    EXPECT_EQ(text().find("zzz"), std::string::npos);
    EXPECT_NE(text().find(R"(\u0001)"), std::string::npos);
    EXPECT_EQ(ok("db_load_unsynced"), Json::array({expect}));
}

TEST_F(Spool, BlockArgumentReader) {
    struct Case {
        const char* what;
        Json arg;
        const char* error;  // substring of the refusal, or null when accepted
        Json stored;        // the object the file holds when accepted
    };
    const Json full = block("a");
    Json defaults = full;
    for (const char* k : {"workspace_id", "user_id", "active_app", "session_id", "project_id"}) defaults[k] = nullptr;
    defaults["seq"] = 0;
    defaults["gaps"] = "";
    Json arr18 = Json::array(), arr14 = Json::array();
    for (auto& [k, v] : full.items()) arr18.push_back(v);
    for (int i = 0; i < 14; ++i) arr14.push_back(arr18[i]);
    Json arr14_defaults = full;
    for (const char* k : {"session_id", "project_id"}) arr14_defaults[k] = nullptr;
    arr14_defaults["seq"] = 0;
    arr14_defaults["gaps"] = "";
    Json arr13 = arr14, arr19 = arr18;
    arr13.erase(13);
    arr19.push_back(1);

    const Case cases[] = {
        {"full object", full, nullptr, full},
        {"optional keys left out", without(full, {"seq", "gaps", "session_id", "project_id", "workspace_id", "user_id", "active_app"}), nullptr, defaults},
        {"null in optional texts", with(full, "workspace_id", nullptr), nullptr, with(full, "workspace_id", nullptr)},
        {"negative integer", with(full, "tracked_secs", -5), nullptr, with(full, "tracked_secs", -5)},
        {"i64 max", with(full, "seq", INT64_MAX), nullptr, with(full, "seq", INT64_MAX)},
        {"i64 min", with(full, "seq", INT64_MIN), nullptr, with(full, "seq", INT64_MIN)},
        {"unknown key dropped", with(full, "extra", {{"x", 1}}), nullptr, full},
        {"array of 18", arr18, nullptr, full},
        {"array of 14", arr14, nullptr, arr14_defaults},
        {"array of 13", arr13, "invalid length 13, expected struct Block with 18 elements", nullptr},
        {"array of 19", arr19, "invalid length 19, expected struct Block with 18 elements", nullptr},
        {"started_at missing", without(full, {"started_at"}), "missing field `started_at`", nullptr},
        {"first missing named", without(full, {"synced", "id", "minutes"}), "missing field `id`", nullptr},
        {"fraction", with(full, "tracked_secs", 12.5), "floating point", nullptr},
        {"whole number with fraction", with(full, "tracked_secs", 12.0), "floating point", nullptr},
        {"exponent", with(full, "tracked_secs", Json::parse("1e3")), "floating point", nullptr},
        {"beyond i64", with(full, "seq", UINT64_MAX), "expected i64", nullptr},
        {"null in a text", with(full, "focus", nullptr), "invalid type: null", nullptr},
        {"null in an integer", with(full, "seq", nullptr), "invalid type: null", nullptr},
        {"null in a boolean", with(full, "synced", nullptr), "invalid type: null", nullptr},
        {"number for a text", with(full, "minutes", 3), "invalid type: integer `3`", nullptr},
        {"text for a boolean", with(full, "is_manual", "false"), "expected a boolean", nullptr},
        {"boolean for an integer", with(full, "mouse_pct", true), "expected i64", nullptr},
        {"key in another case", with(without(full, {"local_id"}), "Local_id", "a"), "missing field `local_id`", nullptr},
        {"text in place of a block", Json("x"), "expected struct Block", nullptr},
        {"null in place of a block", Json(nullptr), "expected struct Block", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file());
        Answer a = call("db_save_block", {{"block", c.arg}});
        if (c.error) {
            ASSERT_FALSE(a.ok);
            EXPECT_NE(a.error.find(c.error), std::string::npos) << a.error;
            EXPECT_NE(a.error.find("block"), std::string::npos) << "the table's error names the key: " << a.error;
            EXPECT_FALSE(fs::exists(file()));
        } else {
            ASSERT_TRUE(a.ok) << a.error;
            EXPECT_EQ(text(), "[" + to_compact(c.stored) + "]");
        }
    }
}

TEST_F(Spool, SaveReplacesByLocalIdAndMovesToTheEnd) {
    for (const char* id : {"a", "b", "c"}) ok("db_save_block", {{"block", block(id)}});
    ok("db_save_block", {{"block", with(block("b"), "focus", "again")}});
    ok("db_save_block", {{"block", block("B")}});  // another id: byte-for-byte compare
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "b", "B"}));
    EXPECT_EQ(Json::parse(text())[2]["focus"], "again");

    // A file that holds one id twice (not written by the host): a save drops both copies.
    put("[" + to_compact(block("x")) + "," + to_compact(block("y")) + "," + to_compact(block("x")) + "]");
    ok("db_save_block", {{"block", block("x", true)}});
    EXPECT_EQ(ids(), (std::vector<std::string>{"y", "xs"}));
}

TEST_F(Spool, ABlockInProgressKeepsItsMarkUntilItsFinishedSaveReplacesIt) {
    // The page keeps the block in progress on disk as it goes; the finished block replaces it.
    ok("db_save_block", {{"block", with(block("a"), "is_complete", false)}});
    ok("db_save_block", {{"block", block("b")}});
    EXPECT_EQ(text(), "[" + to_compact(with(block("a"), "is_complete", false)) + "," + to_compact(block("b")) + "]");
    EXPECT_EQ(ok("db_load_unsynced")[0]["is_complete"], false);
    EXPECT_EQ(ok("db_count_unsynced"), 2);

    // A finished block reads and writes as one without the mark.
    ok("db_save_block", {{"block", with(block("a"), "is_complete", true)}});
    EXPECT_EQ(text(), "[" + to_compact(block("b")) + "," + to_compact(block("a")) + "]");
    // The mark goes with the object form only; a wrong type is refused like any other field's.
    EXPECT_FALSE(call("db_save_block", {{"block", with(block("c"), "is_complete", "no")}}).ok);
    Json array = Json::array();
    const Json c = block("c");
    for (const auto& [k, v] : c.items()) array.push_back(v);
    array.push_back(false);
    EXPECT_FALSE(call("db_save_block", {{"block", array}}).ok);
}

TEST_F(Spool, TheCreditedMomentIsKeptWhenGivenAndOtherwiseNotWritten) {
    // The page marks a running session's blocks with the moment their seconds are counted up to.
    const Json a = with(with(block("a"), "is_complete", false), "credited_to", 1767600012345);
    ok("db_save_block", {{"block", a}});
    ok("db_save_block", {{"block", with(block("b"), "credited_to", 0)}});
    EXPECT_EQ(text(), "[" + to_compact(a) + "," + to_compact(block("b")) + "]");
    EXPECT_EQ(ok("db_load_unsynced")[0]["credited_to"], 1767600012345);
    EXPECT_FALSE(ok("db_load_unsynced")[1].contains("credited_to"));
    EXPECT_FALSE(call("db_save_block", {{"block", with(block("c"), "credited_to", "soon")}}).ok);
}

TEST_F(Spool, MarkSetsFlagsInPlaceAndAlwaysRewrites) {
    for (const char* id : {"a", "b", "c"}) ok("db_save_block", {{"block", block(id)}});
    ok("db_mark_synced", {{"localIds", {"c", "a", "zz"}}});
    EXPECT_EQ(ids(), (std::vector<std::string>{"as", "b", "cs"}));
    EXPECT_EQ(ok("db_count_unsynced"), 1);
    EXPECT_EQ(ok("db_load_unsynced"), Json::array({block("b")}));

    // Never set back; a save with synced true stores it synced.
    ok("db_mark_synced", {{"localIds", Json::array()}});
    ok("db_save_block", {{"block", block("d", true)}});
    EXPECT_EQ(ids(), (std::vector<std::string>{"as", "b", "cs", "ds"}));

    // A mark that matches nothing still rewrites in the host's own form.
    put(" [ " + to_compact(with(block("p"), "extra", 1)) + " ] \n");
    ok("db_mark_synced", {{"localIds", Json::array()}});
    EXPECT_EQ(text(), "[" + to_compact(block("p")) + "]");
}

TEST_F(Spool, PruningKeepsTheLastSyncedAndEveryUnsynced) {
    struct Case {
        const char* what;
        std::string file;
        Json op_args;
        const char* op;
        std::vector<std::string> expect;
    };
    // 500 synced with 20 unsynced spread among them (every 26th block).
    auto mixed = [](int i) { return i % 26 != 0; };
    std::vector<std::string> mixed_kept;
    {
        int synced_seen = 0;
        for (int i = 0; i < 520; ++i) {
            if (!mixed(i)) mixed_kept.push_back("k" + std::to_string(i));
            else if (++synced_seen > 200) mixed_kept.push_back("k" + std::to_string(i) + "s");
        }
    }
    std::vector<std::string> after_mark = mixed_kept;
    // 300 synced after an unsynced one; a synced save makes 301 and drops only k1.
    auto first_unsynced = [](int i) { return i != 0; };
    std::vector<std::string> at_301 = {"k0"};
    for (int i = 2; i <= 300; ++i) at_301.push_back("k" + std::to_string(i) + "s");
    std::vector<std::string> at_301_save = at_301;
    at_301_save.push_back("news");
    std::vector<std::string> mixed_save = mixed_kept;
    mixed_save.push_back("new");

    const Case cases[] = {
        {"500 synced + 20 unsynced, mark", spool_text(520, mixed), {{"localIds", Json::array()}}, "db_mark_synced", after_mark},
        {"500 synced + 20 unsynced, save", spool_text(520, mixed), {{"block", block("new")}}, "db_save_block", mixed_save},
        {"300 synced, a synced save", spool_text(301, first_unsynced), {{"block", block("new", true)}}, "db_save_block", at_301_save},
        {"300 synced, a mark of the unsynced", spool_text(301, first_unsynced), {{"localIds", {"k0"}}}, "db_mark_synced",
         [] {
             std::vector<std::string> v;
             for (int i = 1; i <= 300; ++i) v.push_back("k" + std::to_string(i) + "s");
             return v;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.file);
        ok(c.op, c.op_args);
        EXPECT_EQ(ids(), c.expect);
    }

    // Unsynced blocks have no limit.
    put(spool_text(1000, [](int) { return false; }));
    ok("db_mark_synced", {{"localIds", Json::array()}});
    EXPECT_EQ(ok("db_count_unsynced"), 1000);
}

TEST_F(Spool, BlankFilesReadAsEmpty) {
    for (const char* t : {"", "   ", "\n\r\n\t", "\xC2\xA0 \xE2\x80\x83\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(t)));
        put(t);
        EXPECT_EQ(ok("db_count_unsynced"), 0);
        EXPECT_EQ(ok("db_load_unsynced"), Json::array());
        ok("db_save_block", {{"block", block("a")}});
        EXPECT_EQ(ids(), std::vector<std::string>{"a"});
    }
}

TEST_F(Spool, UnreadableFileFailsEveryCommandAndStaysUnchanged) {
    const std::string good = to_compact(block("a"));
    struct Case {
        const char* what;
        std::string file;
        const char* error;
    };
    const Case cases[] = {
        {"not JSON", "not json", "line 1 column 1"},
        {"cut short", "[" + good, "EOF while parsing"},
        {"null", "null", "expected a sequence"},
        {"an object", good, "expected a sequence"},
        {"trailing text", "[]x", "trailing characters"},
        {"second line fault", "[\n" + good + ",\n  {\"local_id\": 3}]", "line 3 column"},
        {"key twice", "[" + to_compact(with(block("a"), "extra", 1)).insert(1, "\"focus\":\"\",") + "]", "duplicate field `focus`"},
        {"unknown key twice", "[" + to_compact(with(block("a"), "extra", 1)).insert(1, "\"extra\":2,") + "]", "duplicate field `extra`"},
        {"whole number with fraction", "[" + swap(good, "\"tracked_secs\":600", "\"tracked_secs\":600.0") + "]", "floating point `600.0`"},
        {"exponent", "[" + swap(good, "\"tracked_secs\":600", "\"tracked_secs\":6e2") + "]", "floating point `6e2`"},
        {"integer beyond i64", "[" + swap(good, "\"seq\":2", "\"seq\":9223372036854775808") + "]", "expected i64"},
        {"null in a text", "[" + swap(good, "\"focus\":\"\"", "\"focus\":null") + "]", "invalid type: null"},
        {"invalid UTF-8", "[" + swap(good, "\"focus\":\"\"", "\"focus\":\"\xFF\"") + "]", "UTF-8"},
        {"lone surrogate", "[" + swap(good, "\"focus\":\"\"", "\"focus\":\"\\ud800\"") + "]", "surrogate"},
        {"a block of 13 elements", "[[\"a\",\"b\",null,null,\"t\",\"\",null,false,0,0,0,\"[]\",0]]", "invalid length 13, expected struct Block with 18 elements"},
        {"a no-break space before the array", "\xC2\xA0[]", "line 1 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.file);
        for (const char* cmd : {"db_count_unsynced", "db_load_unsynced", "db_save_block", "db_mark_synced"}) {
            Answer a = call(cmd, {{"block", block("new")}, {"localIds", {"a"}}});
            ASSERT_FALSE(a.ok) << cmd;
            EXPECT_NE(a.error.find(c.error), std::string::npos) << cmd << ": " << a.error;
            EXPECT_EQ(text(), c.file) << cmd;
        }
    }
}

TEST_F(Spool, ArgumentErrorsTouchNothing) {
    put("[" + to_compact(block("a")) + "]  ");
    const std::string before = text();
    for (const auto& [cmd, args] : std::vector<std::pair<const char*, Json>>{
             {"db_mark_synced", {{"localIds", "a"}}},
             {"db_mark_synced", {{"localIds", {"a", 1}}}},
             {"db_mark_synced", Json::object()},
             {"db_save_block", Json::object()},
             {"db_save_block", {{"block", without(block("b"), {"focus"})}}}}) {
        Answer a = call(cmd, args);
        EXPECT_FALSE(a.ok) << cmd << " " << args.dump();
        EXPECT_EQ(text(), before);
    }
}

// The spool holds what the member worked on: under the usual umask 022 too, no other user may
// read it, nor the folder that holds it.
TEST_F(Spool, WritesLeaveNoTemporaryFilesAndArePrivate) {
    mode_t old = ::umask(022);
    ok("db_save_block", {{"block", block("a")}});
    ok("db_mark_synced", {{"localIds", {"a"}}});
    ::umask(old);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.data())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"spool.json", "spool.lock"}));
    for (const auto& [path, mode] : std::vector<std::pair<fs::path, mode_t>>{
             {home.data(), 0700}, {file(), 0600}, {home.data() / "spool.lock", 0600}}) {
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
    }
}

TEST_F(Spool, DataFolderThatCannotBeCreatedFailsWithTheSystemText) {
    // A plain file where the data folder's parent should be.
    fs::create_directories(home.home());
    std::ofstream(home.data()) << "x";
    for (const char* cmd : {"db_count_unsynced", "db_load_unsynced", "db_mark_synced"}) {
        Answer a = call(cmd, {{"localIds", Json::array()}});
        ASSERT_FALSE(a.ok) << cmd;
        EXPECT_FALSE(a.error.empty());
    }
}

TEST_F(Spool, TextsWrittenAnyValidWayReadTheSame) {
    // The file may spell a text with other escapes than the host writes; it is the same text for
    // matching local_id, and the rewrite gives the host's own spelling.
    struct Case {
        const char* in_file;  // the local_id as spelt in the file (inside the quotes)
        const char* plain;    // the text it stands for
    };
    const Case cases[] = {
        {R"(\u0061)", "a"},
        {R"(a\/b)", "a/b"},
        {R"(\u00e9t\u00E9)", "été"},
        {R"(tab\u0009)", "tab\t"},
        {R"(ctl\u001F)", "ctl\x1f"},
        {R"(\ud83d\ude00)", "😀"},
        {R"(q\"\\)", "q\"\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_file);
        auto mine = [](const std::string& local_id, bool synced = false) { return with(block(local_id, synced), "id", "b"); };
        std::string spelt = to_compact(mine("PLACEHOLDER"));
        spelt.replace(spelt.find("PLACEHOLDER"), 11, c.in_file);
        put("[" + spelt + "," + to_compact(block("other")) + "]");

        Json loaded = ok("db_load_unsynced");
        ASSERT_EQ(loaded.size(), 2u);
        EXPECT_EQ(loaded[0]["local_id"], c.plain);

        ok("db_mark_synced", {{"localIds", {c.plain}}});
        EXPECT_EQ(text(), "[" + to_compact(mine(c.plain, true)) + "," + to_compact(block("other")) + "]");

        put("[" + spelt + "," + to_compact(block("other")) + "]");
        ok("db_save_block", {{"block", with(mine(c.plain), "focus", "new")}});
        EXPECT_EQ(text(), "[" + to_compact(block("other")) + "," + to_compact(with(mine(c.plain), "focus", "new")) + "]");
    }
}

TEST_F(Spool, TwoHostProcessesOnOneDataFolderKeepEverySave) {
    // A second copy of the host may run beside the first; both save and mark at the same time.
    // Every answered save must be in the file afterwards, and every answered mark must hold.
    const int n = 150;
    test::TempDir dir("corvane-two-hosts");
    for (const char* who : {"a", "b"}) {
        std::ofstream req(dir.path() / who);
        for (int i = 0; i < n; ++i) {
            const std::string id = std::string(who) + std::to_string(i);
            req << to_compact(Json{{"cmd", "db_save_block"}, {"args", {{"block", block(id)}}}}) << "\n";
            if (i % 10 == 9)
                req << to_compact(Json{{"cmd", "db_mark_synced"}, {"args", {{"localIds", {id}}}}}) << "\n";
        }
    }
    const std::string exe = "'" + test::hostctl_exe().string() + "'";
    const std::string d = "'" + dir.path().string() + "/";
    ASSERT_EQ(test::run_capture(exe + " <" + d + "a' >" + d + "a.out' & " + exe + " <" + d + "b' >" + d + "b.out' & wait"), 0);

    for (const char* who : {"a.out", "b.out"}) {
        std::ifstream answers(dir.path() / who);
        std::string line;
        int count = 0;
        while (std::getline(answers, line)) {
            ++count;
            EXPECT_EQ(line, "{\"ok\":null}") << who;
        }
        EXPECT_EQ(count, n + n / 10) << who;
    }
    std::vector<std::string> expected;
    for (const char* who : {"a", "b"})
        for (int i = 0; i < n; ++i) expected.push_back(std::string(who) + std::to_string(i) + (i % 10 == 9 ? "s" : ""));
    std::vector<std::string> stored = ids();
    std::sort(stored.begin(), stored.end());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> lost;
    std::set_difference(expected.begin(), expected.end(), stored.begin(), stored.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << expected.size() << " lost or unmarked, first " << lost.front();
    EXPECT_EQ(stored.size(), expected.size());
}
