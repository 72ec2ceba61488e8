// update_available and run_update against a local manifest: their answers, their failures,
// and a run_update that installs and restarts into the new executable.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include "commands/update.hpp"
#include "core/json.hpp"
#include "update/restart.hpp"
#include "update_fixture.hpp"

using namespace corvane::test;
using corvane::Answer;
using corvane::Json;
namespace cmd = corvane::cmd;

namespace {

const char* kManifestPath = "/storage/v1/object/public/downloads/latest.json";

struct UpdateCommands : ::testing::Test {
    LocalServer server;
    MinisignKey key;
    TempDir root{"corvane-cmd"};
    fs::path bundle = root.path() / "opt" / "corvane-tracker";
    fs::path log = root.path() / "log";
    std::string signature;

    void SetUp() override {
        write_bundle(bundle, "0.4.3");
        // The new executable records that it was started, by which process and with which arguments.
        auto entries = bundle_entries("corvane-tracker", "0.5.0");
        for (auto& e : entries)
            if (e.name == "corvane-tracker/corvane-tracker")
                e.data = "#!/bin/sh\necho \"0.5.0 started as $$\" >> " + shell_quote(log.string()) + "\n";
        std::string package = make_tar_gz(entries);
        write_file(root.path() / "pkg.tar.gz", package);
        signature = key.sign(root.path() / "pkg.tar.gz", false, release_comment("0.5.0"));
        server.route("/pkg", {200, package});
    }

    void publish(const std::string& version, const std::string& target = "linux-x86_64", int status = 200) {
        Json m = {{"version", version},
                  {"platforms", {{target, {{"url", server.url("/pkg")}, {"signature", signature}}}}}};
        server.route(kManifestPath, {status, corvane::to_compact(m)});
    }

    corvane::update::Config config() const {
        corvane::update::Config c;
        c.endpoint = server.url(kManifestPath);
        c.pubkey = key.pubkey_b64();
        c.current_version = "0.4.3";
        c.bundle = bundle;
        c.lock_file = root.path() / "data" / "update.lock";
        return c;
    }
};

std::string show(const Answer& a) { return a.ok ? corvane::to_compact(a.value) : "error: " + a.error; }

TEST_F(UpdateCommands, AnswerWhatTheManifestOffers) {
    struct Case {
        const char* what;
        std::string version, target;
        int status;
        std::string available, run;  // expected answers; "error" for a failure
    };
    const Case cases[] = {
        {"equal version", "0.4.3", "linux-x86_64", 200, "null", "false"},
        {"lower version", "0.3.9", "linux-x86_64-app", 200, "null", "false"},
        {"204", "0.5.0", "linux-x86_64", 204, "null", "false"},
        {"higher, no entry for this target", "0.5.0", "darwin-x86_64", 200, "error", "error"},
        {"equal, no entry for this target", "0.4.3", "darwin-x86_64", 200, "error", "error"},
        {"manifest unreachable", "0.5.0", "linux-x86_64", 502, "error", "error"},
    };
    const auto before = tree_digest(bundle);
    for (const Case& c : cases) {
        publish(c.version, c.target, c.status);
        std::string available = show(cmd::update_available_with(config()));
        std::string run = show(cmd::run_update_with(config()));
        if (c.available == "error") EXPECT_EQ(available.rfind("error: ", 0), 0u) << c.what << ": " << available;
        else EXPECT_EQ(available, c.available) << c.what;
        if (c.run == "error") EXPECT_EQ(run.rfind("error: ", 0), 0u) << c.what << ": " << run;
        else EXPECT_EQ(run, c.run) << c.what;
    }
    EXPECT_EQ(tree_digest(bundle), before);
    EXPECT_FALSE(fs::exists(log)) << "nothing was started";

    // Offered, then the manifest is replaced by the running version before run_update.
    publish("0.5.0");
    EXPECT_EQ(show(cmd::update_available_with(config())), "\"0.5.0\"");
    publish("0.4.3");
    EXPECT_EQ(show(cmd::run_update_with(config())), "false");
    EXPECT_EQ(tree_digest(bundle), before);
}

TEST_F(UpdateCommands, RunUpdateWithAnotherKeyFailsAndKeepsTheBundle) {
    publish("0.5.0");
    MinisignKey other;
    auto cfg = config();
    cfg.pubkey = other.pubkey_b64();
    const auto before = tree_digest(bundle);
    Answer a = cmd::run_update_with(cfg);
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.error.find("another key"), std::string::npos) << a.error;
    EXPECT_EQ(tree_digest(bundle), before);
    EXPECT_FALSE(fs::exists(log));
}

// A slow or hostile server cannot hold an update, and its lock, for long: after a grace period
// the download must keep up a minimum rate, and it never takes longer than its time limit.
TEST_F(UpdateCommands, RunUpdateGivesUpOnADownloadThatDoesNotKeepUp) {
    publish("0.5.0");
    LocalServer::Reply trickle{200, read_file(root.path() / "pkg.tar.gz")};  // its length announced
    trickle.trickle = std::chrono::milliseconds(500);                        // 2 bytes a second
    LocalServer::Reply stream{200, std::string(4096, 'x')};
    stream.endless = true;  // fast enough for the rate, but without end or length
    stream.trickle = std::chrono::milliseconds(50);
    stream.trickle_bytes = 1024;
    struct Case {
        const char* what;
        LocalServer::Reply reply;
        const char* error_part;
    };
    const Case cases[] = {
        {"2 bytes a second", trickle, "given up as too slow"},
        {"a steady stream without end", stream, "timed out"},
    };
    const auto before = tree_digest(bundle);
    for (const Case& c : cases) {
        server.route("/pkg", c.reply);
        auto cfg = config();
        cfg.download_grace_secs = 1;
        cfg.download_min_rate = 1000;
        cfg.download_max_secs = 3;
        auto run = std::async(std::launch::async, [cfg] { return cmd::run_update_with(cfg); });
        if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            server.hang_up();  // ends the answer, so that the call and the test can end
            run.get();
            FAIL() << c.what << ": run_update still downloads after a minute";
        }
        const Answer a = run.get();
        ASSERT_FALSE(a.ok) << c.what << ": " << show(a);
        EXPECT_NE(a.error.find(c.error_part), std::string::npos) << c.what << ": " << a.error;
        EXPECT_EQ(tree_digest(bundle), before) << c.what;
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(bundle.parent_path())) beside.push_back(e.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"corvane-tracker"}) << c.what << ": the download was left";
    }
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(UpdateCommands, RunUpdateInstallsThenRestartsIntoTheNewExecutable) {
    publish("0.5.0");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        corvane::update::set_before_restart([this] { std::ofstream(log, std::ios::app) << "lock released\n"; });
        Answer a = cmd::run_update_with(config());
        std::ofstream(log, std::ios::app) << "answered " << show(a) << "\n";
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
    EXPECT_EQ(read_file(log), "lock released\n0.5.0 started as " + std::to_string(child) + "\n");
    EXPECT_EQ(read_file(bundle / ".corvane-bundle"), "com.corvane.tracker\n0.5.0\n");
}

}  // namespace
