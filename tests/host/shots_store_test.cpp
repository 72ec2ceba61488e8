// The screenshot store through the command table: safe ids, the waiting list, reading and
// removing a block's files; and the ShotMeta reader and writer the capture path uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/capture.hpp"
#include "capture/fake_source.hpp"
#include "core/command_table.hpp"
#include "store/shot_store.hpp"
#include "support/paths.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

class Shots : public ::testing::Test {
protected:
    test::ScopedDataHome home;

    fs::path shots() const { return home.data() / "shots"; }

    Answer call(const char* name, const Json& args = Json::object()) {
        const Command* cmd = find_command(name);
        EXPECT_NE(cmd, nullptr) << name;
        return run_command(*cmd, args);
    }
    // A folder shots/<dir> holding meta.json with `meta` (no file when null) and two images.
    void folder(const std::string& dir, const char* meta, bool images = true) {
        fs::create_directories(shots() / dir);
        if (meta) std::ofstream(shots() / dir / "meta.json", std::ios::binary) << meta;
        if (images) {
            std::ofstream(shots() / dir / "image.jpg", std::ios::binary) << "IMAGE-" << dir;
            std::ofstream(shots() / dir / "thumb.jpg", std::ios::binary) << "THUMB-" << dir;
        }
    }
    static std::string meta(const std::string& id, const std::string& at) {
        return write_shot_meta_json({id, at});
    }
};

std::string b64(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
    }
    if (s.size() - i == 1) {
        unsigned v = (unsigned char)s[i] << 16;
        out += a[(v >> 18) & 63], out += a[(v >> 12) & 63], out += "==";
    } else if (s.size() - i == 2) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += a[(v >> 18) & 63], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += '=';
    }
    return out;
}

const std::string kId = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

}  // namespace

TEST(ShotIds, SafeId) {
    const std::string hex64(64, 'a');
    for (const std::string& ok : {std::string("0"), std::string("-"), hex64, kId, std::string("ABCDEF-0123")})
        EXPECT_TRUE(safe_id(ok)) << ok;
    for (const std::string& bad : {std::string(), hex64 + "a", std::string("ab_cd"), std::string("ab cd"),
                                   std::string("../ab"), std::string("ab/cd"), std::string("ab.cd"), std::string("abg"),
                                   std::string("ABG"), std::string("\xC3\xA9"), std::string("ab\0cd", 5)})
        EXPECT_FALSE(safe_id(bad)) << bad;
}

TEST(ShotMetaRecord, ReaderAndWriter) {
    EXPECT_EQ(write_shot_meta_json({"AB-1", "2026-01-01T00:00:00.000Z"}),
              R"({"block_id":"AB-1","captured_at":"2026-01-01T00:00:00.000Z"})");
    EXPECT_EQ(write_shot_meta_json({"a", "q\"\\\n\x01é"}), "{\"block_id\":\"a\",\"captured_at\":\"q\\\"\\\\\\n\\u0001é\"}");

    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"block_id":"a","captured_at":"t"})", true},
        {" \r\n\t{ \"captured_at\" : \"t\" , \"block_id\" : \"a\" }\n ", true},
        {R"({"block_id":"a","captured_at":"t","extra":{"x":[1,2.5,null]}})", true},
        {R"(["a","t"])", true},
        {R"({"block_id":"a"})", false},
        {R"({"block_id":"a","captured_at":5})", false},
        {R"({"block_id":"a","captured_at":null})", false},
        {R"({"block_id":"a","block_id":"b","captured_at":"t"})", false},
        {R"({"block_id":"a","x":1,"x":2,"captured_at":"t"})", false},
        {R"({"Block_id":"a","captured_at":"t"})", false},
        {R"({"block_id":"a","captured_at":"t"}x)", false},
        {R"({"block_id":"a","captured_at":"t"})" "\xC2\xA0", false},
        {R"({"block_id":"a","captured_at":"t","extra":[})", false},
        {R"(["a"])", false},
        {R"(["a","t","u"])", false},
        {R"(["a",1])", false},
        {"{\"block_id\":\"\xFF\",\"captured_at\":\"t\"}", false},
        {"null", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto m = try_read_shot_meta_json(c.text);
        EXPECT_EQ(m.has_value(), c.ok) << c.text;
        if (m && c.ok) {
            EXPECT_EQ(m->block_id, "a");
            EXPECT_EQ(m->captured_at, "t");
        }
    }
    // What the writer writes, the reader reads back unchanged.
    ShotMeta odd{"x", std::string("\x7f\x1f\"\\/😀")};
    auto back = try_read_shot_meta_json(write_shot_meta_json(odd));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->captured_at, odd.captured_at);
}

TEST_F(Shots, PendingListsReadableRecordsOldestFirst) {
    EXPECT_EQ(call("shots_pending").value, Json::array());
    EXPECT_TRUE(fs::is_directory(shots()));

    folder("aa", meta("aa", "2026-01-02T00:00:00.000Z").c_str());
    folder("bb", meta("bb", "2026-01-01T23:59:59.999Z").c_str());
    folder("cc", R"(["cc","2026-01-01T12:00:00.000Z"])");
    folder("dd", meta("other", "2026-01-03T00:00:00.000Z").c_str());  // the file's id wins
    folder("ee", R"({"block_id":"ee","captured_at":"2026-01-01T00:00:00.000Z","size":3})");
    folder("no-meta", nullptr);
    folder("broken", R"({"block_id":"broken"})");
    folder("dup", R"({"block_id":"dup","block_id":"dup","captured_at":"2026"})");
    folder("num", R"({"block_id":"num","captured_at":1})");
    folder("three", R"(["a","b","c"])");
    folder("trailing", (meta("trailing", "2026") + "}").c_str());
    fs::create_directories(shots() / "meta-is-folder" / "meta.json");
    std::ofstream(shots() / "plain-file") << meta("plain", "2026");

    Answer a = call("shots_pending");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(to_compact(a.value),
              "[" + meta("ee", "2026-01-01T00:00:00.000Z") + "," + meta("cc", "2026-01-01T12:00:00.000Z") + "," +
                  meta("bb", "2026-01-01T23:59:59.999Z") + "," + meta("aa", "2026-01-02T00:00:00.000Z") + "," +
                  meta("other", "2026-01-03T00:00:00.000Z") + "]");
}

TEST_F(Shots, PendingOrderIsByteOrderAndStable) {
    // Equal times keep the listing order; a prefix sorts first.
    folder("x1", meta("x1", "2026-01-01T00:00:00.000Z").c_str());
    folder("x2", meta("x2", "2026-01-01T00:00:00.000Z").c_str());
    folder("x3", meta("x3", "2026-01-01T00:00:00.000Z").c_str());
    folder("y", meta("y", "2026-01-01T00:00:00").c_str());
    std::vector<std::string> listing;
    for (const auto& e : fs::directory_iterator(shots()))
        if (e.path().filename() != "y") listing.push_back(e.path().filename().string());
    Json list = call("shots_pending").value;
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["block_id"], "y");
    for (std::size_t i = 0; i < listing.size(); ++i) EXPECT_EQ(list[i + 1]["block_id"], listing[i]);
}

TEST_F(Shots, ReadPicksTheFileByKind) {
    folder(kId, meta(kId, "t").c_str());
    struct Case {
        const char* kind;
        const char* prefix;
    };
    for (const Case& c : {Case{"thumb", "THUMB-"}, Case{"Thumb", "IMAGE-"}, Case{"THUMB", "IMAGE-"},
                          Case{"image", "IMAGE-"}, Case{"", "IMAGE-"}, Case{"thumbs", "IMAGE-"}, Case{"thumb ", "IMAGE-"}}) {
        Answer a = call("shot_read", {{"blockId", kId}, {"kind", c.kind}});
        ASSERT_TRUE(a.ok) << c.kind << ": " << a.error;
        EXPECT_EQ(a.value, b64(c.prefix + kId)) << c.kind;
    }
    // Binary bytes, all three padding lengths.
    for (std::string bytes : {std::string("\xFF\xD8\x00\x01", 4), std::string("\x00\x80\xFF", 3), std::string("\xFF\xFF", 2)}) {
        std::ofstream(shots() / kId / "image.jpg", std::ios::binary) << bytes;
        EXPECT_EQ(call("shot_read", {{"blockId", kId}, {"kind", "image"}}).value, b64(bytes));
    }
    // Missing file or folder: the system's text. An upper-case id is another folder.
    fs::remove(shots() / kId / "thumb.jpg");
    for (const auto& [id, kind] : {std::pair<std::string, const char*>{kId, "thumb"}, {"ABCD", "image"}, {"abcd", "image"}}) {
        Answer a = call("shot_read", {{"blockId", id}, {"kind", kind}});
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.error, "No such file or directory");
    }
}

TEST_F(Shots, BadIdsAreRefusedBeforeTouchingAnything) {
    fs::create_directories(home.data());
    std::ofstream(home.data() / "victim") << "keep";
    for (const char* id : {"", "..", "../victim", "ab_c", "/tmp"}) {
        for (const char* cmd : {"shot_read", "shot_remove"}) {
            Answer a = call(cmd, {{"blockId", id}, {"kind", "image"}});
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.error, "bad id") << cmd << " " << id;
        }
    }
    EXPECT_TRUE(fs::exists(home.data() / "victim"));
    EXPECT_FALSE(fs::exists(shots()));  // refused before the folder was even made
    // Argument errors are the table's, naming the first missing key.
    Answer a = call("shot_read", Json::object());
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.error.find("blockId"), std::string::npos) << a.error;
    a = call("shot_read", {{"blockId", kId}});
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.error.find("kind"), std::string::npos) << a.error;
}

TEST_F(Shots, RemoveDropsTheFolderAndMissingIsSuccess) {
    folder(kId, meta(kId, "t").c_str());
    fs::create_directories(shots() / kId / "sub" / "deeper");
    folder("ABCD", meta("ABCD", "t").c_str());
    Answer a = call("shot_remove", {{"blockId", kId}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, nullptr);
    EXPECT_FALSE(fs::exists(shots() / kId));
    EXPECT_TRUE(call("shot_remove", {{"blockId", kId}}).ok);
    EXPECT_TRUE(call("shot_remove", {{"blockId", "abcd"}}).ok);  // case kept: ABCD stays
    EXPECT_TRUE(fs::exists(shots() / "ABCD" / "meta.json"));

    // Nothing there at all: only shots is created, and no lock file beside it.
    fs::remove_all(home.data());
    EXPECT_TRUE(call("shot_remove", {{"blockId", "ff"}}).ok);
    EXPECT_TRUE(call("shot_remove", {{"blockId", "ff"}}).ok);
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(home.data())) made.push_back(e.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"shots"});
    EXPECT_TRUE(fs::is_empty(shots()));

    // A plain file in place of the folder is not removed.
    std::ofstream(shots() / "ee") << "x";
    a = call("shot_remove", {{"blockId", "ee"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Not a directory");
    EXPECT_TRUE(fs::exists(shots() / "ee"));
}

// Screenshots are the member's alone: under the usual umask 022 too, the folders are 0700 and
// the files 0600.
TEST_F(Shots, CaptureSideWritesPrivateFiles) {
    mode_t old = ::umask(022);
    fs::path dir;
    ASSERT_NO_THROW(dir = ensure_shot_folder(kId));
    write_shot_file(dir, "image.jpg", "jpg", 3);
    write_shot_file(dir, "thumb.jpg", "jpg", 3);
    write_shot_file(dir, "meta.json", "{}", 2);
    std::string meta_text = meta(kId, "2026-01-01T00:00:00.000Z");
    write_shot_file(dir, "meta.json", meta_text.data(), meta_text.size());  // replaces
    { const fsutil::FileLock lock = lock_shot_store(); }  // makes shots.lock
    ::umask(old);
    EXPECT_EQ(dir, shots() / kId);
    for (const auto& [path, mode] : std::vector<std::pair<fs::path, mode_t>>{
             {home.data(), 0700}, {shots(), 0700}, {dir, 0700}, {dir / "image.jpg", 0600}, {dir / "thumb.jpg", 0600},
             {dir / "meta.json", 0600}, {home.data() / "shots.lock", 0600}}) {
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"image.jpg", "meta.json", "thumb.jpg"}));  // no temporary left behind
    EXPECT_EQ(call("shots_pending").value, Json::array({Json::parse(meta_text)}));

    EXPECT_THROW(ensure_shot_folder("../x"), std::runtime_error);
    try {
        write_shot_file(shots() / "missing", "image.jpg", "x", 1);
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
}

TEST_F(Shots, TwoHostProcessesCapturingAndRemovingOneBlockNeverMixItsFiles) {
    // Two copies of the host on one data folder: one keeps capturing a block's screenshot while
    // the other keeps removing it. Each call either finds the folder whole or leaves it whole:
    // no call fails, and the folder ends up missing or holding all three files.
    ASSERT_NO_THROW(shots_dir());
    // The remover goes on until the capturer has ended (its end of the pipe closes).
    int capturing[2];
    ASSERT_EQ(pipe(capturing), 0);
    auto run_child = [&](auto body, auto more) {
        pid_t pid = fork();
        if (pid == 0) {
            int errors = 0;
            for (int i = 0; more(i); ++i) {
                try {
                    body();
                } catch (const std::exception& e) {
                    if (errors++ == 0) fprintf(stderr, "round %d: %s\n", i, e.what());
                }
            }
            _exit(errors > 0 ? 1 : 0);
        }
        return pid;
    };
    pid_t capturer = run_child(
        [] {
            capture::ScreenSourceProvider provider = [] {
                capture::FakeDisplay d;
                d.width = 64;
                d.height = 48;
                return std::make_unique<capture::FakeScreenSource>(std::vector<capture::FakeDisplay>{d});
            };
            capture::capture_screenshot(kId, "2026-01-01T00:00:00.000Z", provider);
        },
        [&](int i) {
            close(capturing[0]);
            return i < 150;
        });
    close(capturing[1]);
    pid_t remover = run_child([] { remove_shot(kId); },
                              [&](int) {
                                  pollfd p{capturing[0], POLLIN, 0};
                                  return poll(&p, 1, 0) == 0;  // nothing yet: the capturer still runs
                              });
    close(capturing[0]);
    for (pid_t pid : {capturer, remover}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (pid == capturer ? "capture" : "removal") << " failed";
    }
    if (fs::exists(shots() / kId)) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(shots() / kId)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"image.jpg", "meta.json", "thumb.jpg"}));
    }
}
