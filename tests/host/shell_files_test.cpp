// The member's data folder and everything the program writes in it are private to the member,
// under the usual umask 022 too: the web view's storage and cache (which its helper processes
// write) included, and what an earlier version left open to others is closed at start. The
// programs it starts that are not its own (the browser for a link) keep the member's umask.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/shell_probe.hpp"
#include "support/xsession.hpp"

using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

void write_with_mode(const fs::path& file, const std::string& text, fs::perms mode) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    fs::permissions(file, mode);
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(ShellFiles, TheDataFolderAndWhatTheProgramWritesThereArePrivate) {
    TempDir dir("corvane-files");
    ScopedDataHome home;
    XSession x{XSession::Options{1280, 800, true}};
    const fs::path data = home.data();

    // As an earlier version left it: everything readable by all.
    write_with_mode(data / "spool.json", "[]", fs::perms(0644));
    write_with_mode(data / "spool.lock", "", fs::perms(0644));
    write_with_mode(data / "shots" / "ab12" / "image.jpg", "jpg", fs::perms(0644));
    write_with_mode(data / "shots" / "ab12" / "meta.json", "{}", fs::perms(0664));
    write_with_mode(data / "webview" / "localstorage" / "old.localstorage", "", fs::perms(0644));
    for (const fs::path& folder : {data, data / "shots", data / "shots" / "ab12", data / "webview",
                                   data / "webview" / "localstorage"})
        fs::permissions(folder, fs::perms(0755));
    // A link to a file elsewhere is not followed.
    const fs::path outside = dir.path() / "elsewhere.txt";
    write_with_mode(outside, "not the program's", fs::perms(0644));
    fs::create_symlink(outside, data / "link");

    const fs::path runtime = dir.path() / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const mode_t old_mask = ::umask(022);
    Process app({tracker_exe().string()}, {"XDG_RUNTIME_DIR=" + runtime.string()});
    ::umask(old_mask);

    // The page keeps its state in the web view's local storage: wait until that is written.
    const fs::path storage = data / "webview" / "localstorage" / "app_localhost_0.localstorage";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(storage) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(storage)) << "the page never wrote its local storage";

    std::vector<std::string> open_to_others;
    int files = 0;
    auto check = [&](const fs::path& p) {
        const mode_t mode = mode_of(p);
        if (S_ISLNK(mode)) return;
        const mode_t want = S_ISDIR(mode) ? 0700 : 0600;
        if ((mode & 0777) != want) {
            char text[8];
            std::snprintf(text, sizeof text, "%o", mode & 0777);
            open_to_others.push_back(fs::relative(p, home.home()).string() + " " + text);
        }
        if (S_ISREG(mode)) ++files;
    };
    check(data);
    for (const auto& e : fs::recursive_directory_iterator(data)) check(e.path());
    EXPECT_TRUE(open_to_others.empty()) << [&] {
        std::string all;
        for (const std::string& s : open_to_others) all += s + "\n";
        return all;
    }();
    EXPECT_GT(files, 6) << "the web view wrote no files of its own";
    EXPECT_EQ(mode_of(outside) & 0777, 0644u) << "a link in the data folder was followed";
}

// The program passes its settings for the web engine to its helper processes: the engine's
// choice of the system's allocator, and that allocator's settings; it starts itself again once
// with the first, which leaves its environment before it starts anything. The member's own values, whatever they are,
// are left as they are. The browser for a link gets the member's umask and environment: without
// the program's settings unless the member had them.
TEST(ShellFiles, TheWebHelpersTakeTheAllocatorSettingsAndTheBrowserTheMembersOwnStart) {
    // [the member's own settings, the program's own allocator entry, the helpers' entries, what
    // the browser sees of the allocator, the memory monitor, the arenas and the mmap threshold]
    const struct {
        std::vector<std::string> member;
        std::string program;
        std::vector<std::string> helpers;
        std::string browser;
    } cases[] = {
        {{},
         "Malloc=1",
         {"Malloc=1", "MALLOC_ARENA_MAX=1", "MALLOC_MMAP_THRESHOLD_=65536", "JSC_alwaysDoFullCollection=1",
          "JSC_percentCPUPerMBForEdenTimer=0.0003125"},
         "unset unset unset unset"},
        {{"Malloc=0", "MALLOC_ARENA_MAX=8", "JSC_alwaysDoFullCollection=0"},
         "Malloc=0",
         {"Malloc=0", "MALLOC_ARENA_MAX=8", "MALLOC_MMAP_THRESHOLD_=65536", "JSC_alwaysDoFullCollection=0",
          "JSC_percentCPUPerMBForEdenTimer=0.0003125"},
         "0 unset 8 unset"},
    };
    int run = 0;
    // The allocator's and the collector's settings (the memory monitor's switch is the program's
    // own too, and means nothing to other programs).
    const std::vector<std::string> setting_names = {"Malloc", "MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_",
                                                    "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_",
                                                    "JSC_alwaysDoFullCollection", "JSC_percentCPUPerMBForEdenTimer",
                                                    "CORVANE_ALLOCATOR_ADDED"};
    for (const bool session_bus : {true, false})
    for (const auto& c : cases) {
        SCOPED_TRACE("the member's settings: " + (c.member.empty() ? std::string("none") : c.member[0] + " ...") +
                     (session_bus ? "" : "; no session bus"));
        TempDir dir("corvane-files");
        ScopedDataHome home;
        XSession x{XSession::Options{1280, 800, true}};
        const fs::path record = dir.path() / "start.txt";
        const fs::path browser = dir.path() / "browser.sh";
        write_with_mode(browser,
                        "#!/bin/sh\n{ umask; echo \"${Malloc-unset} ${WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR-unset} "
                        "${MALLOC_ARENA_MAX-unset} ${MALLOC_MMAP_THRESHOLD_-unset}\"; } > " +
                            record.string() + ".part && mv " + record.string() + ".part " + record.string() + "\n",
                        fs::perms::owner_all);
        const fs::path page = dir.path() / "page.html";
        std::ofstream(page) << "<!doctype html><html><body><script>window.__SHELL__.opener.openUrl('https://example.com/')"
                               ".then(() => { document.title = 'OPENED'; }, (e) => { document.title = 'FAILED ' + e; });"
                               "</script></body></html>";
        // No desktop files: xdg-open hands the address to $BROWSER.
        std::vector<std::string> env = {"BROWSER=" + browser.string(), "XDG_CURRENT_DESKTOP=", "DE=generic",
                                        "XDG_DATA_DIRS=" + dir.path().string(), "XDG_CONFIG_HOME=" + dir.path().string(),
                                        "XDG_CONFIG_DIRS=" + dir.path().string()};
        env.insert(env.end(), c.member.begin(), c.member.end());
        // Every process the program starts, itself or through its libraries, carries this mark.
        const std::string mark = "CORVANE_TEST_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(++run);
        env.push_back(mark);
        // Without a session bus the libraries start one (and the accessibility bus on it).
        if (!session_bus) env.push_back("DBUS_SESSION_BUS_ADDRESS");
        const mode_t old_mask = ::umask(022);
        Process p({probe_exe(), page.string()}, env);
        ::umask(old_mask);
        ASSERT_EQ(p.wait_line("TITLE ", kPatienceMs), "TITLE OPENED");
        // The environment each process was started with.
        // The program starts itself again with the switch to the system's allocator, unless the
        // member set it.
        EXPECT_EQ(environment_entry(p.pid(), "Malloc"), c.program);
        for (const std::string helper : {"WebKitWebProces", "WebKitNetworkP"}) {
            const std::vector<pid_t> found = descendants_named(p.pid(), helper);
            ASSERT_EQ(found.size(), 1u) << helper;
            for (const std::string& entry : c.helpers)
                EXPECT_EQ(environment_entry(found[0], entry.substr(0, entry.find('='))), entry) << helper;
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(record) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(record);
        std::string mask, settings;
        std::getline(in, mask);
        std::getline(in, settings);
        EXPECT_EQ(mask, "0022") << "the browser was started with the program's own umask";
        EXPECT_EQ(settings, c.browser) << "the browser was started with the program's own environment";
        // Any other process started from the program (a session bus, its daemons) has the
        // member's settings only.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (pid == p.pid()) continue;
            // Read once: a process may end while the others are looked at.
            const std::vector<std::string> started_with = environment_of(pid);
            if (environment_entry(started_with, "CORVANE_TEST_RUN") != mark) continue;
            std::string comm = read_proc_file(entry.path() / "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (comm.rfind("WebKit", 0) == 0) continue;
            for (const std::string& setting : setting_names)
                EXPECT_EQ(environment_entry(started_with, setting), environment_entry(c.member, setting))
                    << comm << " (" << pid << ")";
        }
    }
}
