// The self-updater against a local HTTP server, with packages signed by the minisign CLI:
// what a check offers, and that a failed update leaves the installed bundle byte for byte as
// it was while a good one replaces it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <future>

#include "core/json.hpp"
#include "update/bundle.hpp"
#include "update/error.hpp"
#include "update/updater.hpp"
#include "update_fixture.hpp"

using namespace corvane::test;
using corvane::Json;
using corvane::update::Config;
using corvane::update::Update;
using corvane::update::Updater;
using corvane::update::UpdateError;

namespace {

// Holds a server answer mid-body until released; released at the latest when the opener goes.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};
struct GateOpener {
    std::shared_ptr<Gate> gate;
    ~GateOpener() { gate->release(); }
};

// Waits until `cond` holds; false when it still does not after a minute.
template <class F>
bool wait_until(F cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string random_bytes(size_t n) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    std::string out(n, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

struct UpdateUpdater : ::testing::Test {
    LocalServer server;
    MinisignKey key;
    TempDir root{"corvane-updater"};
    fs::path parent = root.path() / "opt";
    fs::path bundle = parent / "corvane-tracker";
    fs::path lock_file = root.path() / "data" / "update.lock";  // the member's own, not in `parent`

    void SetUp() override { write_bundle(bundle, "0.4.3"); }

    Config config() const {
        Config c;
        c.endpoint = server.url("/storage/v1/object/public/downloads/latest.json");
        c.pubkey = key.pubkey_b64();
        c.current_version = "0.4.3";
        c.bundle = bundle;
        c.lock_file = lock_file;
        return c;
    }

    // Signs `package` with `signer` and serves it; answers its signature.
    std::string publish_package(const std::string& package, const MinisignKey& signer, const std::string& path = "/pkg",
                                const std::string& comment = release_comment("0.5.0")) {
        fs::path file = root.path() / "signing" / "pkg.tar.gz";
        write_file(file, package);
        server.route(path, {200, package});
        return signer.sign(file, false, comment);
    }

    void publish_manifest(const Json& manifest, int status = 200) {
        server.route("/storage/v1/object/public/downloads/latest.json", {status, corvane::to_compact(manifest)});
    }

    Json manifest(const std::string& version, const std::string& signature, const std::string& target = "linux-x86_64-app") {
        return Json{{"version", version},
                    {"notes", "notes"},
                    {"pub_date", "2026-12-01T10:00:00Z"},
                    {"platforms", {{target, {{"url", server.url("/pkg")}, {"signature", signature}}}}}};
    }

    // The download file of an install running (or killed) beside the bundle, and its size.
    std::pair<fs::path, uintmax_t> staged_download() const {
        for (const auto& e : fs::directory_iterator(parent)) {
            if (e.path().filename().string().rfind(".corvane-tracker.update-", 0) != 0) continue;
            std::error_code ec;
            uintmax_t size = fs::file_size(e.path() / "package.tar.gz", ec);
            if (!ec) return {e.path() / "package.tar.gz", size};
        }
        return {};
    }

    // Serves `package` at /pkg, holding back its second half until `gate` opens.
    void serve_held(const std::string& package, const std::shared_ptr<Gate>& gate) {
        LocalServer::Reply reply{200, package};
        reply.pause_after = package.size() / 2;
        reply.pause = [gate] { gate->wait(); };
        server.route("/pkg", reply);
    }

    std::vector<std::string> parent_listing() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(parent)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Expects the install to be refused with a message holding `part`.
void expect_refused(Updater& updater, const Update& up, const std::string& part, const std::string& what) {
    try {
        updater.download_and_install(up);
        ADD_FAILURE() << what << ": installed";
    } catch (const UpdateError& e) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << what << ": " << e.what();
    }
}

// What `check` answers: a version, no update, or the failure's text.
std::string check_outcome(const Config& c) {
    try {
        std::optional<Update> up = Updater(c).check();
        return up ? "update " + up->version : "none";
    } catch (const UpdateError& e) {
        return std::string("error: ") + e.what();
    }
}

TEST_F(UpdateUpdater, CheckOffersOnlyAGreaterVersionForThisTarget) {
    const std::string sig = "c2ln";
    Json no_platforms = {{"version", "0.5.0"}, {"url", server.url("/pkg")}, {"signature", sig}};
    Json both = manifest("0.5.0", sig);
    both["platforms"]["linux-x86_64"] = {{"url", server.url("/plain")}, {"signature", sig}};

    struct Case {
        const char* what;
        int status;
        Json body;
        const char* outcome;  // "none", "update X", or a part of the error text
    };
    const Case cases[] = {
        {"greater", 200, manifest("0.5.0", sig), "update 0.5.0"},
        {"equal", 200, manifest("0.4.3", sig), "none"},
        {"lower", 200, manifest("0.4.2", sig), "none"},
        {"equal but for build metadata", 200, manifest("0.4.3+7", sig), "none"},
        {"pre-release of the running version", 200, manifest("0.4.3-rc.1", sig), "none"},
        {"pre-release of the next", 200, manifest("0.4.4-rc.1", sig), "update 0.4.4-rc.1"},
        {"leading v", 200, manifest("v0.5.0+linux.1", sig), "update 0.5.0+linux.1"},
        {"plain target name", 200, manifest("0.5.0", sig, "linux-x86_64"), "update 0.5.0"},
        {"top-level url and signature", 200, no_platforms, "update 0.5.0"},
        {"greater, no entry for this target", 200, manifest("0.5.0", sig, "darwin-x86_64"), "no entry for the target"},
        {"equal, no entry for this target", 200, manifest("0.4.3", sig, "darwin-x86_64-app"), "no entry for the target"},
        {"lower, no entry for this target", 200, manifest("0.1.0", sig, "windows-x86_64"), "no entry for the target"},
        {"204", 204, Json(), "none"},
        {"server error", 500, manifest("0.5.0", sig), "status 500"},
        {"not found", 404, Json(), "status 404"},
        {"version not semantic", 200, manifest("0.5", sig), "not a semantic version"},
        {"version not a text", 200, Json{{"version", 5}, {"platforms", Json::object()}}, "`version`"},
        {"platforms not an object", 200, Json{{"version", "0.5.0"}, {"platforms", "x"}}, "`platforms`"},
        {"entry without signature", 200,
         Json{{"version", "0.5.0"}, {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg")}}}}}}, "`signature`"},
        {"entry url not http", 200,
         Json{{"version", "0.5.0"}, {"platforms", {{"linux-x86_64", {{"url", "file:///etc/passwd"}, {"signature", sig}}}}}},
         "not an http"},
        {"bad pub_date", 200, [&] { Json m = manifest("0.5.0", sig); m["pub_date"] = "yesterday"; return m; }(), "pub_date"},
        {"not an object", 200, Json::array({1, 2}), "not a JSON object"},
    };
    for (const Case& c : cases) {
        publish_manifest(c.body, c.status);
        std::string got = check_outcome(config());
        std::string want = c.outcome;
        if (want == "none" || want.rfind("update ", 0) == 0) EXPECT_EQ(got, want) << c.what;
        else EXPECT_NE(got.find(want), std::string::npos) << c.what << ": " << got;
    }

    publish_manifest(both);
    EXPECT_EQ(Updater(config()).check()->url, server.url("/pkg")) << "the app entry comes first";
    server.route("/storage/v1/object/public/downloads/latest.json", {200, "{not json"});
    EXPECT_NE(check_outcome(config()).find("not JSON"), std::string::npos);
}

TEST_F(UpdateUpdater, EveryCheckFetchesTheManifestAfresh) {
    publish_manifest(manifest("0.5.0", "c2ln"));
    // Overlapping checks each fetch on their own.
    std::vector<std::future<std::string>> checks;
    for (int i = 0; i < 4; ++i) checks.push_back(std::async(std::launch::async, [&] { return check_outcome(config()); }));
    for (auto& f : checks) EXPECT_EQ(f.get(), "update 0.5.0");
    // The manifest is replaced by one with the running version: the next check offers nothing.
    publish_manifest(manifest("0.4.3", "c2ln"));
    EXPECT_EQ(check_outcome(config()), "none");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.path, "/storage/v1/object/public/downloads/latest.json");
        EXPECT_EQ(r.headers.at("user-agent"), "corvane-tracker-updater/0.4.3");
    }
    server.route("/storage/v1/object/public/downloads/latest.json", {200, ""});
    Config unreachable = config();
    unreachable.endpoint = "http://127.0.0.1:1/latest.json";
    EXPECT_NE(check_outcome(unreachable).find("could not fetch the release manifest"), std::string::npos);
}

TEST_F(UpdateUpdater, InstallsASignedPackageInPlaceOfTheBundle) {
    // Packages with the bundle as their top folder, or as the archive root; legacy signatures too.
    struct Case {
        const char* what;
        std::string top;
        bool legacy;
    };
    for (const Case& c : {Case{"top folder", "corvane-tracker", false}, Case{"archive root", "", true}}) {
        fs::remove_all(bundle);
        write_bundle(bundle, "0.4.3");
        std::string package = make_tar_gz(bundle_entries(c.top, "0.5.0"));
        fs::path file = root.path() / "pkg.tar.gz";
        write_file(file, package);
        server.route("/pkg", {200, package});
        publish_manifest(manifest("0.5.0", key.sign(file, c.legacy, release_comment("0.5.0"))));

        Updater updater(config());
        std::optional<Update> up = updater.check();
        ASSERT_TRUE(up) << c.what;
        updater.download_and_install(*up);

        TempDir expected("corvane-expected");
        write_bundle(expected.path(), "0.5.0");
        EXPECT_EQ(tree_digest(bundle), tree_digest(expected.path())) << c.what;
        EXPECT_EQ(parent_listing(), std::vector<std::string>{"corvane-tracker"}) << c.what << ": temporary folders left";
        std::string out;
        EXPECT_EQ(run_capture(shell_quote((bundle / "corvane-tracker").string()), &out), 0);
        EXPECT_EQ(out, "corvane-tracker 0.5.0\n");
    }
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, "/pkg");
    EXPECT_EQ(reqs.back().headers.at("accept"), "application/octet-stream");
    EXPECT_EQ(reqs.back().headers.at("user-agent"), "corvane-tracker-updater/0.4.3");
}

TEST_F(UpdateUpdater, FailedUpdateLeavesTheBundleAsItWas) {
    const auto before = tree_digest(bundle);
    const auto listing = parent_listing();
    const std::string good = make_tar_gz(bundle_entries("corvane-tracker", "0.5.0"));
    MinisignKey other;

    auto without = [&](const std::string& name) {
        auto e = bundle_entries("corvane-tracker", "0.5.0");
        e.erase(std::remove_if(e.begin(), e.end(), [&](const ArchiveEntry& x) { return x.name == name; }), e.end());
        return make_tar_gz(e);
    };
    auto with_all = [&](const std::vector<ArchiveEntry>& extra) {
        auto e = bundle_entries("corvane-tracker", "0.5.0");
        e.insert(e.end(), extra.begin(), extra.end());
        return make_tar_gz(e);
    };
    auto with = [&](ArchiveEntry extra) { return with_all({extra}); };
    // Links that stay inside the package but not inside the bundle it installs.
    const std::string sibling_link = with({"corvane-tracker/l", 'l', "../x"});
    const std::string link_chain = with_all({{"corvane-tracker/d", 'l', "."}, {"corvane-tracker/e", 'l', "d/.."}});
    auto two_bundles = [&] {
        auto e = bundle_entries("corvane-tracker", "0.5.0");
        auto f = bundle_entries("second", "0.5.0");
        e.insert(e.end(), f.begin(), f.end());
        return make_tar_gz(e);
    };
    // Each built once: the gzip header holds the time, so two builds may differ.
    const std::string no_marker = without("corvane-tracker/.corvane-bundle");
    const std::string no_exe = without("corvane-tracker/corvane-tracker");
    const std::string two = two_bundles();
    const std::string escaping_path = with({"corvane-tracker/../../escaped", 'f', "x"});
    const std::string escaping_link = with({"corvane-tracker/l", 'l', "../../.."});

    struct Case {
        const char* what;
        std::string signed_bytes;  // what the signature covers
        LocalServer::Reply served;  // what the download gets
        bool other_key;
        std::string pubkey;         // "-" keeps the configured key
        const char* error_part;
    };
    std::string tampered = good;
    tampered[tampered.size() / 2] ^= 0x20;
    const Case cases[] = {
        {"tampered package", good, {200, tampered}, false, "-", "does not match"},
        {"signed with another key", good, {200, good}, true, "-", "another key"},
        {"truncated download", good, {200, good, good.size() / 2}, false, "-", "failed"},
        {"download not found", good, {404, "missing"}, false, "-", "Download request failed with status: 404"},
        {"download server error", good, {503, good}, false, "-", "Download request failed with status: 503"},
        {"no key configured", good, {200, good}, false, "", "no public key"},
        {"signed, but not an archive", "just bytes", {200, "just bytes"}, false, "-", "could not be unpacked"},
        {"signed, no bundle marker", no_marker, {200, no_marker}, false, "-", "no application bundle"},
        {"signed, no executable", no_exe, {200, no_exe}, false, "-", "no application bundle"},
        {"signed, two bundles", two, {200, two}, false, "-", "more than one"},
        {"signed, escaping path", escaping_path, {200, escaping_path}, false, "-", "`..`"},
        {"signed, escaping link", escaping_link, {200, escaping_link}, false, "-", "leads out"},
        {"signed, link beside the bundle", sibling_link, {200, sibling_link}, false, "-", "leads out"},
        {"signed, chain of links out of the bundle", link_chain, {200, link_chain}, false, "-", "leads out"},
    };
    for (const Case& c : cases) {
        std::string sig = publish_package(c.signed_bytes, c.other_key ? other : key);
        server.route("/pkg", c.served);
        publish_manifest(manifest("0.5.0", sig));
        Config cfg = config();
        if (c.pubkey != "-") cfg.pubkey = c.pubkey;
        Updater updater(cfg);
        std::optional<Update> up = updater.check();
        ASSERT_TRUE(up) << c.what;
        expect_refused(updater, *up, c.error_part, c.what);
        EXPECT_EQ(tree_digest(bundle), before) << c.what;
        EXPECT_EQ(parent_listing(), listing) << c.what << ": temporary folders left";
        EXPECT_FALSE(fs::exists(root.path() / "escaped")) << c.what;
    }
}

TEST_F(UpdateUpdater, AcceptsOnlyAPackageSignedForTheOfferedVersion) {
    // A validly signed old release, offered again under another version by a replaced manifest.
    const std::string old_package = make_tar_gz(bundle_entries("corvane-tracker", "0.4.1"));
    const auto before = tree_digest(bundle);
    const auto listing = parent_listing();
    struct Case {
        const char* what;
        std::string offered;
        std::string comment;  // the trusted comment signed with the package
    };
    const Case cases[] = {
        {"older release offered as newer", "9.9.9", "corvane-tracker 0.4.1 linux-x86_64 app"},
        {"other build metadata", "0.5.0+2", "corvane-tracker 0.5.0+1 linux-x86_64 app"},
        {"pre-release of the offered version", "0.5.0", "corvane-tracker 0.5.0-rc.1 linux-x86_64 app"},
        {"another program", "0.5.0", "other-tracker 0.5.0 linux-x86_64 app"},
        {"another target", "0.5.0", "corvane-tracker 0.5.0 darwin-x86_64 app"},
        {"another kind", "0.5.0", "corvane-tracker 0.5.0 linux-x86_64 deb"},
        {"no kind", "0.5.0", "corvane-tracker 0.5.0 linux-x86_64"},
        {"more words", "0.5.0", "corvane-tracker 0.5.0 linux-x86_64 app extra"},
        {"two spaces", "0.5.0", "corvane-tracker  0.5.0 linux-x86_64 app"},
        {"a comment that names no release", "0.5.0", "corvane test"},
    };
    for (const Case& c : cases) {
        publish_manifest(manifest(c.offered, publish_package(old_package, key, "/pkg", c.comment)));
        Updater updater(config());
        std::optional<Update> up = updater.check();
        ASSERT_TRUE(up) << c.what;
        expect_refused(updater, *up, "is signed as", c.what);
        EXPECT_EQ(tree_digest(bundle), before) << c.what;
        EXPECT_EQ(parent_listing(), listing) << c.what << ": temporary folders left";
    }

    // A package signed for its own version is still refused when that version is not newer.
    Update replay;
    replay.version = "0.4.1";
    replay.current_version = "0.4.3";
    replay.target = "linux-x86_64-app";
    replay.url = server.url("/pkg");
    replay.signature = publish_package(old_package, key, "/pkg", "corvane-tracker 0.4.1 linux-x86_64 app");
    EXPECT_THROW(Updater(config()).download_and_install(replay), UpdateError);
    EXPECT_EQ(tree_digest(bundle), before);
}

TEST_F(UpdateUpdater, InstallRemovesLeftoversOfEarlierInstalls) {
    // What an install killed part-way leaves, and things beside it that are not ours.
    write_file(parent / ".corvane-tracker.update-Ab12Cd" / "unpacked" / "corvane-tracker" / "big", std::string(4096, 'x'));
    write_file(parent / ".corvane-tracker.update-zz99ZZ" / "package", "partial");
    const std::vector<std::string> kept = {".corvane-tracker.update-file00", ".corvane-tracker.update-keep",
                                           ".corvane-tracker.update-link00", ".other.update-Ab12Cd",
                                           "corvane-tracker.update-Ab12Cd"};
    write_file(parent / kept[0], "a file, not a folder");
    fs::create_directories(parent / kept[1]);
    fs::create_directory_symlink(root.path(), parent / kept[2]);
    fs::create_directories(parent / kept[3]);
    fs::create_directories(parent / kept[4]);

    const std::string package = make_tar_gz(bundle_entries("corvane-tracker", "0.5.0"));
    publish_manifest(manifest("0.5.0", publish_package(package, key, "/pkg", release_comment("0.5.0"))));
    Updater updater(config());
    updater.download_and_install(*updater.check());

    std::vector<std::string> expected = kept;
    expected.push_back("corvane-tracker");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(parent_listing(), expected);
    EXPECT_EQ(read_file(bundle / ".corvane-bundle"), "com.corvane.tracker\n0.5.0\n");
    EXPECT_TRUE(fs::exists(root.path() / "signing")) << "a linked folder was not followed";
}

TEST_F(UpdateUpdater, DownloadGoesToAFileBesideTheBundle) {
    auto entries = bundle_entries("corvane-tracker", "0.5.0");
    entries.push_back({"corvane-tracker/noise", 'f', random_bytes(512 << 10)});
    const std::string package = make_tar_gz(entries);
    publish_manifest(manifest("0.5.0", publish_package(package, key)));
    auto gate = std::make_shared<Gate>();
    GateOpener opener{gate};
    serve_held(package, gate);

    Updater updater(config());
    std::optional<Update> up = updater.check();
    ASSERT_TRUE(up);
    auto install = std::async(std::launch::async, [&] { updater.download_and_install(*up); });
    // While the server holds back the second half, the first half is on the disk beside the bundle.
    EXPECT_TRUE(wait_until([&] { return staged_download().second >= package.size() / 2; }))
        << "no download file beside the bundle";
    gate->release();
    install.get();
    EXPECT_EQ(read_file(bundle / "noise").size(), size_t(512) << 10);
    EXPECT_EQ(parent_listing(), std::vector<std::string>{"corvane-tracker"});
}

TEST_F(UpdateUpdater, RefusesADownloadOverTheLimit) {
    const auto before = tree_digest(bundle);
    publish_manifest(manifest("0.5.0", publish_package("x", key)));
    LocalServer::Reply endless{200, std::string(4096, 'x')};
    endless.endless = true;
    struct Case {
        const char* what;
        LocalServer::Reply reply;
    };
    for (const Case& c : {Case{"endless, no length announced", endless},
                          Case{"announced larger", {200, std::string(70000, 'x')}}}) {
        server.route("/pkg", c.reply);
        Config cfg = config();
        cfg.max_package_bytes = 65536;
        Updater updater(cfg);
        std::optional<Update> up = updater.check();
        ASSERT_TRUE(up);
        expect_refused(updater, *up, "larger than 65536 bytes", c.what);
        EXPECT_EQ(tree_digest(bundle), before) << c.what;
        EXPECT_EQ(parent_listing(), std::vector<std::string>{"corvane-tracker"}) << c.what;
    }
}

TEST_F(UpdateUpdater, WhatAKilledInstallLeftGoesAtTheNextStartOrInstall) {
    auto entries = bundle_entries("corvane-tracker", "0.5.0");
    entries.push_back({"corvane-tracker/noise", 'f', random_bytes(256 << 10)});
    const std::string package = make_tar_gz(entries);
    const std::string signature = publish_package(package, key);
    publish_manifest(manifest("0.5.0", signature));
    for (const char* next : {"start", "install"}) {
        auto gate = std::make_shared<Gate>();
        GateOpener opener{gate};
        serve_held(package, gate);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                Updater updater(config());
                updater.download_and_install(*updater.check());
            } catch (...) {
            }
            _exit(0);
        }
        bool started = wait_until([&] { return staged_download().second >= package.size() / 2; });
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        gate->release();
        ASSERT_TRUE(started) << next << ": the install never got under way";
        ASSERT_FALSE(staged_download().first.empty()) << next << ": nothing left behind to clean";

        if (std::string(next) == "start") {
            EXPECT_EQ(corvane::update::remove_leftovers(bundle, lock_file), 1);
        } else {
            server.route("/pkg", {200, package});
            Updater updater(config());
            updater.download_and_install(*updater.check());
            EXPECT_EQ(read_file(bundle / ".corvane-bundle"), "com.corvane.tracker\n0.5.0\n");
        }
        EXPECT_EQ(parent_listing(), std::vector<std::string>{"corvane-tracker"}) << next;
    }
}

TEST_F(UpdateUpdater, LeftoversStayWhileAnInstallRuns) {
    const fs::path leftover = parent / ".corvane-tracker.update-Ab12Cd";
    write_file(leftover / "package.tar.gz", "partial");
    {
        corvane::update::Staging running(bundle, lock_file);  // holds the lock; it cleared the leftover first
        EXPECT_FALSE(fs::exists(leftover));
        write_file(leftover / "package.tar.gz", "partial");
        EXPECT_EQ(corvane::update::remove_leftovers(bundle, lock_file), 0);
        EXPECT_TRUE(fs::exists(leftover));
        EXPECT_TRUE(fs::is_directory(running.folder()));
        try {
            corvane::update::Staging second(bundle, lock_file);
            ADD_FAILURE() << "a second install ran beside the first";
        } catch (const UpdateError& e) {
            EXPECT_NE(std::string(e.what()).find("is being installed"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(corvane::update::remove_leftovers(bundle, lock_file), 1);
    EXPECT_EQ(parent_listing(), std::vector<std::string>{"corvane-tracker"});
    EXPECT_EQ(corvane::update::remove_leftovers(fs::path(), lock_file), 0);
}

// Whoever can open the folder that holds the bundle can lock it: read access is enough, and
// /opt or a home folder give that to every user. Such a lock holds no update back; the
// member's own lock is a file that only they can open.
TEST_F(UpdateUpdater, ALockOnTheBundlesFolderHoldsNoUpdateBack) {
    const std::string package = make_tar_gz(bundle_entries("corvane-tracker", "0.5.0"));
    publish_manifest(manifest("0.5.0", publish_package(package, key)));
    const mode_t old_mask = ::umask(022);
    for (int how : {LOCK_EX, LOCK_SH}) {
        fs::remove_all(bundle);
        write_bundle(bundle, "0.4.3");
        // Another open of the folder, read-only, as any other user's process could make it.
        const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, how | LOCK_NB), 0);
        try {
            Updater updater(config());
            updater.download_and_install(*updater.check());
        } catch (const UpdateError& e) {
            ADD_FAILURE() << (how == LOCK_EX ? "exclusive" : "shared") << " lock on the folder: " << e.what();
        }
        ::close(fd);
        EXPECT_EQ(read_file(bundle / ".corvane-bundle"), "com.corvane.tracker\n0.5.0\n");
        EXPECT_EQ(parent_listing(), std::vector<std::string>{"corvane-tracker"});
    }
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the lock file";
    ASSERT_EQ(::lstat(lock_file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the lock file's folder";
}

TEST_F(UpdateUpdater, RefusesToReplaceAnythingButAnInstalledBundle) {
    const std::string package = make_tar_gz(bundle_entries("corvane-tracker", "0.5.0"));
    publish_manifest(manifest("0.5.0", publish_package(package, key)));

    // A build folder: the executable, but no bundle marker.
    fs::path build_host = root.path() / "build" / "host";
    write_file(build_host / "corvane-tracker", "#!/bin/sh\n", fs::perms(0755));
    write_file(build_host / "CMakeFiles" / "x", "x");
    // A folder whose marker names another application.
    fs::path foreign = root.path() / "foreign";
    write_bundle(foreign, "0.4.3");
    write_file(foreign / ".corvane-bundle", "org.example.other\n");

    struct Case {
        const char* what;
        fs::path target;
        const char* error_part;
    };
    for (const Case& c : {Case{"build folder", build_host, "not an installed application bundle"},
                          Case{"other application", foreign, "does not name"},
                          Case{"not running from a bundle", fs::path(), "does not run from an installed"},
                          Case{"missing folder", root.path() / "nowhere", "not a folder"}}) {
        const auto before = fs::exists(c.target) ? tree_digest(c.target) : std::map<std::string, std::string>();
        Config cfg = config();
        cfg.bundle = c.target;
        Updater updater(cfg);
        auto up = updater.check();
        ASSERT_TRUE(up);
        expect_refused(updater, *up, c.error_part, c.what);
        if (!c.target.empty() && fs::exists(c.target)) EXPECT_EQ(tree_digest(c.target), before) << c.what;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / "build"), fs::directory_iterator()), 1);
}

TEST_F(UpdateUpdater, RefusesSettingsItCannotUse) {
    for (auto change : std::vector<std::function<void(Config&)>>{
             [](Config& c) { c.endpoint = ""; },
             [](Config& c) { c.endpoint = "ftp://127.0.0.1/latest.json"; },
             [](Config& c) { c.endpoint = "file:///etc/passwd"; },
             [](Config& c) { c.current_version = "0.4"; },
         }) {
        Config c = config();
        change(c);
        EXPECT_THROW(Updater{c}, UpdateError) << c.endpoint << " " << c.current_version;
    }
}

}  // namespace
