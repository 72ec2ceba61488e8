// scripts/release makes what the self-updater accepts: a first install, then a newer release
// served from the downloads folder installs over it.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "update/bundle.hpp"
#include "update/error.hpp"
#include "update/updater.hpp"
#include "update_fixture.hpp"

using namespace corvane::test;

namespace {

struct UpdateRelease : ::testing::Test {
    LocalServer server;
    TempDir work{"corvane-release"};
    fs::path keys = work.path() / "keys";

    // Runs the release script with a stand-in executable that prints `version`.
    int release(const std::string& version, const fs::path& out, const std::string& extra = "",
                std::string* output = nullptr) {
        fs::path exe = work.path() / ("exe-" + version);
        write_file(exe, "#!/bin/sh\necho corvane-tracker " + version + "\n", fs::perms(0755));
        return run_capture((source_dir() / "scripts" / "release").string() + " --version " + shell_quote(version) +
                               " --exe " + shell_quote(exe.string()) + " --out " + shell_quote(out.string()) +
                               " --key-dir " + shell_quote(keys.string()) + " --base-url " +
                               shell_quote(server.url("")) + " " + extra + " 2>&1",
                           output);
    }

    // Serves every file of `dir` as the public downloads bucket.
    void serve_downloads(const fs::path& dir) {
        for (const auto& e : fs::directory_iterator(dir))
            server.route("/storage/v1/object/public/downloads/" + e.path().filename().string(),
                         {200, read_file(e.path())});
    }
};

TEST_F(UpdateRelease, ReleaseInstallsOverAnEarlierOne) {
    fs::path installed = work.path() / "opt" / "corvane-tracker";
    std::string log;
    ASSERT_EQ(release("0.4.3", work.path() / "old", "--install " + shell_quote(installed.string()), &log), 0) << log;
    ASSERT_TRUE(corvane::update::is_bundle(installed));
    const std::string pubkey = read_file(keys / "minisign.pub");

    fs::path downloads = work.path() / "data" / "storage" / "downloads";
    ASSERT_EQ(release("0.5.0-rc.2", downloads, "--notes 'first \"rc\"'", &log), 0) << log;
    EXPECT_EQ(read_file(keys / "minisign.pub"), pubkey) << "the key pair is kept between releases";
    auto manifest = corvane::Json::parse(read_file(downloads / "latest.json"));
    EXPECT_EQ(manifest["notes"], "first \"rc\"");
    serve_downloads(downloads);

    corvane::update::Config cfg;
    cfg.endpoint = server.url("/storage/v1/object/public/downloads/latest.json");
    cfg.pubkey = base64(pubkey);
    cfg.current_version = "0.4.3";
    cfg.bundle = installed;
    cfg.lock_file = work.path() / "home" / "update.lock";
    corvane::update::Updater updater(cfg);
    auto up = updater.check();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->version, "0.5.0-rc.2");
    EXPECT_EQ(up->target, "linux-x86_64-app");
    updater.download_and_install(*up);

    std::string out;
    EXPECT_EQ(run_capture(shell_quote((installed / "corvane-tracker").string()), &out), 0);
    EXPECT_EQ(out, "corvane-tracker 0.5.0-rc.2\n");
    EXPECT_EQ(read_file(installed / ".corvane-bundle"), "com.corvane.tracker\n0.5.0-rc.2\n");
    for (const char* icon : {"32x32.png", "128x128.png", "128x128@2x.png"})
        EXPECT_EQ(read_file(installed / "icons" / icon), read_file(source_dir() / "icons" / icon)) << icon;

    // The same manifest for a copy built with another key: nothing is installed.
    MinisignKey other;
    cfg.pubkey = other.pubkey_b64();
    cfg.current_version = "0.4.9";
    const auto before = tree_digest(installed);
    corvane::update::Updater stranger(cfg);
    EXPECT_THROW(stranger.download_and_install(*stranger.check()), corvane::update::UpdateError);
    EXPECT_EQ(tree_digest(installed), before);
}

TEST_F(UpdateRelease, RefusesBadVersionsAndExistingInstallFolders) {
    fs::path out = work.path() / "out";
    for (const char* version : {"0.5", "05.0.0", "0.5.0-", "1.0.0;rm"}) {
        std::string log;
        EXPECT_NE(release(version, out, "", &log), 0) << version;
        EXPECT_NE(log.find("not a semantic version"), std::string::npos) << log;
    }
    EXPECT_FALSE(fs::exists(out / "latest.json"));
    fs::create_directories(work.path() / "taken");
    std::string log;
    EXPECT_NE(release("0.5.0", out, "--install " + shell_quote((work.path() / "taken").string()), &log), 0);
    EXPECT_NE(log.find("exists already"), std::string::npos) << log;
}

}  // namespace
