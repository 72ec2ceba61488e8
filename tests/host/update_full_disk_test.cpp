// Installing onto a disk that fills up or loses writes: the install fails before the swap, the
// installed bundle stays byte for byte as it was, and no temporary folder is left beside it.
//
// Two ways to make the disk fail: a real 16 MiB tmpfs (needs the right to mount; skipped
// where that is missing), and this program's own write() and fsync(), which stand in front
// of the C library's for every caller in the process, libarchive included, and fail or drop
// the calls on one chosen file of an unpacked update.
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "update/bundle.hpp"
#include "update/error.hpp"
#include "update/updater.hpp"
#include "update_fixture.hpp"

using namespace corvane::test;
using corvane::update::install_package;
using corvane::update::UpdateError;

namespace {

enum class Fault { none, write_enospc, write_lost, fsync_eio };  // write_lost: zeros reach the disk
std::atomic<Fault> g_fault{Fault::none};
std::atomic<int> g_fault_hits{0};
char g_fault_file[256];  // the unpacked file's name the fault applies to

// True when `fd` is the chosen file inside an update's temporary folder.
bool fault_applies(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    std::string_view path(buf, n);
    std::string suffix = std::string("/") + g_fault_file;
    return path.find("/.corvane-tracker.update-") != std::string_view::npos && path.size() > suffix.size() &&
           path.substr(path.size() - suffix.size()) == suffix;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    Fault f = g_fault.load();
    if ((f == Fault::write_enospc || f == Fault::write_lost) && fault_applies(fd)) {
        ++g_fault_hits;
        if (f == Fault::write_lost) {  // the disk keeps zeros in place of the data
            static const char zeros[1 << 16] = {};
            return syscall(SYS_write, fd, zeros, std::min(n, sizeof zeros));
        }
        errno = ENOSPC;
        return -1;
    }
    return syscall(SYS_write, fd, buf, n);
}

extern "C" int fsync(int fd) {
    if (g_fault.load() == Fault::fsync_eio && fault_applies(fd)) {
        ++g_fault_hits;
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A package of the 0.5.0 bundle with four large files; the executable is stored last.
std::string large_package(size_t file_bytes) {
    auto entries = bundle_entries("corvane-tracker", "0.5.0");
    ArchiveEntry exe;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->name == "corvane-tracker/corvane-tracker") {
            exe = *it;
            entries.erase(it);
            break;
        }
    exe.data += "# " + std::string(8000, 'x') + "\n";
    entries.push_back({"corvane-tracker/data", 'd', "", 0755});
    for (int i = 0; i < 4; ++i) {
        std::string data(file_bytes, '\0');
        for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>('a' + (j * 7 + i) % 26);
        entries.push_back({"corvane-tracker/data/part" + std::to_string(i), 'f', data});
    }
    entries.push_back(exe);
    return make_tar_gz(entries);
}

// tree_digest with each content replaced by its size and checksum, for readable failures.
std::map<std::string, std::string> short_digest(const fs::path& root) {
    auto out = tree_digest(root);
    for (auto& [name, text] : out) {
        if (text.size() < 200) continue;
        unsigned char h[16];
        crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
        text = std::to_string(text.size()) + " bytes, checksum " + base64(std::string(reinterpret_cast<char*>(h), sizeof h));
    }
    return out;
}

// The update lock of these installs, away from the folders the tests list.
const fs::path& lock_file() {
    static TempDir dir("corvane-full-lock");
    static const fs::path file = dir.path() / "update.lock";
    return file;
}

void expect_refused_and_untouched(const std::string& package, const fs::path& bundle, const char* what) {
    const auto before = short_digest(bundle);
    const auto files_before = listing(bundle.parent_path());
    try {
        install_package(package, bundle, lock_file());
        ADD_FAILURE() << what << ": installed";
    } catch (const UpdateError& e) {
        std::printf("%s: %s\n", what, e.what());
    }
    EXPECT_EQ(short_digest(bundle), before) << what;
    EXPECT_EQ(listing(bundle.parent_path()), files_before) << what << ": temporary folder left";
}

TEST(UpdateFullDisk, FailedWritesAndSyncsFailTheInstall) {
    const std::string package = large_package(1 << 20);
    struct Case {
        const char* what;
        Fault fault;
        const char* file;
    };
    const Case cases[] = {
        {"no space for the executable", Fault::write_enospc, "corvane-tracker"},
        {"no space for a data file", Fault::write_enospc, "part1"},
        {"a data file comes back as zeros", Fault::write_lost, "part2"},
        {"the marker cannot be synced", Fault::fsync_eio, ".corvane-bundle"},
        {"the executable cannot be synced", Fault::fsync_eio, "corvane-tracker"},
    };
    for (const Case& c : cases) {
        TempDir root("corvane-full");
        fs::path bundle = root.path() / "corvane-tracker";
        write_bundle(bundle, "0.4.3");
        std::snprintf(g_fault_file, sizeof g_fault_file, "%s", c.file);
        g_fault_hits = 0;
        g_fault = c.fault;
        expect_refused_and_untouched(package, bundle, c.what);
        g_fault = Fault::none;
        EXPECT_GT(g_fault_hits.load(), 0) << c.what << ": the fault was never reached";
    }

    // Without faults the same package installs.
    TempDir root("corvane-full");
    fs::path bundle = root.path() / "corvane-tracker";
    write_bundle(bundle, "0.4.3");
    install_package(package, bundle, lock_file());
    EXPECT_EQ(read_file(bundle / ".corvane-bundle"), "com.corvane.tracker\n0.5.0\n");
    EXPECT_EQ(read_file(bundle / "data" / "part3").size(), size_t(1) << 20);
}

TEST(UpdateFullDisk, NoSpaceForTheDownloadFailsTheUpdate) {
    LocalServer server;
    MinisignKey key;
    TempDir root("corvane-full");
    fs::path bundle = root.path() / "corvane-tracker";
    write_bundle(bundle, "0.4.3");
    const std::string package = large_package(1 << 20);
    write_file(root.path() / "signing" / "pkg.tar.gz", package);
    const std::string signature = key.sign(root.path() / "signing" / "pkg.tar.gz", false, release_comment("0.5.0"));
    fs::remove_all(root.path() / "signing");
    server.route("/pkg", {200, package});

    corvane::update::Config config;
    config.endpoint = server.url("/latest.json");
    config.pubkey = key.pubkey_b64();
    config.current_version = "0.4.3";
    config.bundle = bundle;
    config.lock_file = lock_file();
    corvane::update::Update update;
    update.version = "0.5.0";
    update.url = server.url("/pkg");
    update.signature = signature;

    std::snprintf(g_fault_file, sizeof g_fault_file, "%s", "package.tar.gz");
    g_fault_hits = 0;
    g_fault = Fault::write_enospc;
    const auto before = short_digest(bundle);
    try {
        corvane::update::Updater(config).download_and_install(update);
        ADD_FAILURE() << "installed";
    } catch (const UpdateError& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    g_fault = Fault::none;
    EXPECT_GT(g_fault_hits.load(), 0);
    EXPECT_EQ(short_digest(bundle), before);
    EXPECT_EQ(listing(root.path()), std::vector<std::string>{"corvane-tracker"});

    // With room again, the same update goes in.
    corvane::update::Updater(config).download_and_install(update);
    EXPECT_EQ(read_file(bundle / ".corvane-bundle"), "com.corvane.tracker\n0.5.0\n");
}

// A small tmpfs of its own, in a mount namespace of this process only.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string& size) {
        if (::unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
            return;
        }
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
            return;
        }
        fs::path dir = dir_.path() / "fs";
        fs::create_directory(dir);
        std::string opts = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        path_ = dir;
    }
    ~SmallTmpfs() {
        if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return !path_.empty(); }
    const std::string& why() const { return why_; }
    const fs::path& path() const { return path_; }
    unsigned long long free_bytes() const {
        struct statvfs s {};
        ::statvfs(path_.c_str(), &s);
        return static_cast<unsigned long long>(s.f_bavail) * s.f_frsize;
    }

private:
    TempDir dir_{"corvane-tmpfs"};
    fs::path path_;
    std::string why_;
};

TEST(UpdateFullDisk, RealFullDiskFailsTheInstall) {
    SmallTmpfs disk("16m");
    if (!disk.mounted()) GTEST_SKIP() << "no small tmpfs for this test (" << disk.why() << "); the injected faults above cover it";
    fs::path bundle = disk.path() / "corvane-tracker";
    write_bundle(bundle, "0.4.3");
    const auto free_before = disk.free_bytes();

    // Four 10 MiB files do not fit in 16 MiB.
    expect_refused_and_untouched(large_package(10 << 20), bundle, "40 MiB onto 16 MiB");
    EXPECT_EQ(disk.free_bytes(), free_before) << "the partial unpack still takes space";

    // One that fits goes in afterwards.
    install_package(large_package(1 << 20), bundle, lock_file());
    EXPECT_EQ(read_file(bundle / "corvane-tracker").substr(0, 37), "#!/bin/sh\necho corvane-tracker 0.5.0\n");
    EXPECT_EQ(listing(disk.path()), std::vector<std::string>{"corvane-tracker"});
}

}  // namespace
