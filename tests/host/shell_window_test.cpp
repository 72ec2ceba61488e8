// The real shell under a private X server with openbox: the bridge's dispatch and permission
// rules as the page sees them, the URL opener, the close request held back for the page, the
// moved event, a screenshot that holds neither the window nor its page, and the program's
// window, second start and start-up failure.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/shell_probe.hpp"
#include "support/xsession.hpp"

using namespace corvane;
using namespace corvane::test;
using nlohmann::json;

namespace {

std::string write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
    return p.string();
}

// Page checks of the bridge; the answers come back in the title.
const char* kBridgePage = R"HTML(<!doctype html><html><body>
<a id="blank" href="https://example.com/blank" target="_blank">blank</a>
<a id="ftp" href="ftp://example.com/file" target="_blank">ftp</a>
<a id="plain" href="https://example.com/ctrl">plain</a>
<script>
(async () => {
  const S = window.__SHELL__;
  // One title per answer (titles are short-lived and limited in length), then DONE.
  const report = (name, outcome) => new Promise((done) => {
    document.title = 'R ' + encodeURIComponent(JSON.stringify([name, outcome]));
    setTimeout(done, 30);
  });
  const attempt = async (name, f) => {
    let outcome;
    try { outcome = { ok: await f() }; } catch (e) { outcome = { error: String(e) }; }
    await report(name, outcome);
  };
  await attempt('version', () => S.app.getVersion());
  await attempt('caseDiffers', () => S.invoke('Poll_input'));
  await attempt('trailingSpace', () => S.invoke('poll_input '));
  await attempt('misspelt', () => S.invoke('shot_reed', { blockId: 'ab', kind: 'thumb' }));
  await attempt('noArgs', () => S.invoke('shot_read', {}));
  await attempt('noKind', () => S.invoke('shot_read', { blockId: 'ab' }));
  await attempt('idsAsText', () => S.invoke('db_mark_synced', { localIds: 'x' }));
  await attempt('updater', () => S.updater.check());
  await attempt('setSize', () => S.shell('window|set_size', { width: 10, height: 10 }));
  await attempt('maximize', () => S.shell('window|maximize'));
  await attempt('outerSize', () => S.window.getCurrentWindow().outerSize());
  await attempt('monitor', () => S.window.getCurrentWindow().currentMonitor());
  await attempt('openFile', () => S.opener.openUrl('file:///etc/passwd'));
  await attempt('openScript', () => S.opener.openUrl('javascript:alert(1)'));
  await attempt('openHttps', () => S.opener.openUrl('https://example.com/opened'));
  await attempt('openMail', () => S.opener.openUrl('mailto:someone@example.com'));
  document.getElementById('blank').click();
  document.getElementById('ftp').click();
  document.getElementById('plain').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
  document.title = 'DONE';
})();
</script></body></html>)HTML";

const char* kEventsPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const w = window.__SHELL__.window.getCurrentWindow();
  let closes = 0;
  await w.onCloseRequested(async (e) => {
    closes += 1;
    if (closes === 1) { e.preventDefault(); document.title = 'HELD ' + closes; }
  });
  await w.onMoved(({ payload }) => { document.title = 'MOVED ' + payload.x + ' ' + payload.y; });
  document.title = 'READY';
})();
</script></body></html>)HTML";

// Sets a new title on every load, with the query of the page's address.
const char* kLoadsPage = R"HTML(<!doctype html><html><body><script>
document.title = 'LOADED ' + Math.random() + ' [' + location.search + ']';
</script></body></html>)HTML";

// Asks for a screenshot at every load. After the first ask the page goes as THEN says: "reload"
// (to another address), "close" (the window), "stay" (the test takes its process down).
const char* kCapturePage = R"HTML(<!doctype html><html><body><script>
const THEN = '@THEN@';
const S = window.__SHELL__;
const first = location.search === '';
const id = first ? '00000000-0000-4000-8000-0000000000a1' : '00000000-0000-4000-8000-0000000000a2';
S.invoke('capture_screenshot', { blockId: id, capturedAt: 'x' }).then(
  (u) => { document.title = 'ANSWER ' + id + ' ' + u.slice(0, 23); },
  (e) => { document.title = 'ERROR ' + id + ' ' + encodeURIComponent(String(e)); });
document.title = 'ASKED ' + id;
if (first && THEN === 'reload') location.replace('?next');
if (first && THEN === 'close') S.window.getCurrentWindow().destroy();
</script></body></html>)HTML";

class ShellWindow : public ::testing::Test {
protected:
    TempDir dir{"corvane-shell"};
    ScopedDataHome home;
    XSession x{XSession::Options{1280, 800, true}};
};

}  // namespace

TEST_F(ShellWindow, BridgeDispatchPermissionsAndOpener) {
    const std::string record = (dir.path() / "opened.txt").string();
    const std::string browser = write_file(dir.path() / "browser.sh", "#!/bin/sh\necho \"$1\" >> " + record + "\n");
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    Process p({probe_exe(), write_file(dir.path() / "page.html", kBridgePage)},
              // No desktop files: xdg-open falls back to $BROWSER for every scheme.
              {"BROWSER=" + browser, "XDG_CURRENT_DESKTOP=", "DE=generic", "XDG_DATA_DIRS=" + dir.path().string(),
               "XDG_CONFIG_HOME=" + dir.path().string(), "XDG_CONFIG_DIRS=" + dir.path().string()});
    ASSERT_FALSE(p.wait_line("TITLE DONE", kPatienceMs).empty()) << "the page never finished";
    json r = json::object();
    for (const std::string& line : p.lines()) {
        if (line.rfind("TITLE R ", 0) != 0) continue;
        json pair = json::parse(percent_decode(line.substr(8)));
        r[pair[0].get<std::string>()] = pair[1];
    }

    EXPECT_EQ(r["version"]["ok"], "0.4.3");
    EXPECT_EQ(r["caseDiffers"]["error"], "command Poll_input not found");
    EXPECT_EQ(r["trailingSpace"]["error"], "command poll_input  not found");
    EXPECT_EQ(r["misspelt"]["error"], "command shot_reed not found");
    const std::string no_args = r["noArgs"]["error"];
    EXPECT_EQ(no_args.rfind("invalid args `blockId` for command `shot_read`", 0), 0u) << no_args;
    const std::string no_kind = r["noKind"]["error"];
    EXPECT_EQ(no_kind.rfind("invalid args `kind` for command `shot_read`", 0), 0u) << no_kind;
    EXPECT_NE(r["idsAsText"]["error"].get<std::string>().find("`localIds`"), std::string::npos);
    // Refused by the permission set: the updater's own page interface and unlisted operations.
    for (const char* k : {"updater", "setSize", "maximize"}) {
        ASSERT_TRUE(r[k].contains("error")) << k;
        EXPECT_NE(r[k]["error"].get<std::string>().find("not allowed"), std::string::npos) << k;
    }
    EXPECT_EQ(r["outerSize"]["ok"], (json{{"width", 384}, {"height", 600}}));
    EXPECT_EQ(r["monitor"]["ok"]["size"], (json{{"width", 1280}, {"height", 800}}));
    EXPECT_EQ(r["monitor"]["ok"]["scaleFactor"], 1);
    EXPECT_TRUE(r["openFile"].contains("error"));
    EXPECT_TRUE(r["openScript"].contains("error"));
    EXPECT_TRUE(r["openHttps"].contains("ok"));
    EXPECT_TRUE(r["openMail"].contains("ok"));

    // xdg-open hands http(s) addresses to $BROWSER, each in its own process and in no fixed
    // order: read the record until all three that should arrive are there. The refused schemes
    // were answered with an error above, so no opener was started for them.
    const auto has_all = [](const std::string& text) {
        for (const char* want : {"https://example.com/opened\n", "https://example.com/blank\n", "https://example.com/ctrl\n"}) {
            if (text.find(want) == std::string::npos) return false;
        }
        return true;
    };
    std::string opened;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::ifstream f(record);
        opened.assign(std::istreambuf_iterator<char>(f), {});
        if (has_all(opened) || std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(opened.find("https://example.com/opened\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("https://example.com/blank\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("https://example.com/ctrl\n"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("ftp:"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("file:"), std::string::npos) << opened;
}

TEST_F(ShellWindow, CloseRequestIsHeldForThePageAndMovesAreReported) {
    Process p({probe_exe(), write_file(dir.path() / "page.html", kEventsPage)});
    ASSERT_FALSE(p.wait_line("TITLE READY", kPatienceMs).empty());
    const std::string id = find_window("^Corvane Tracker$");
    ASSERT_FALSE(id.empty());

    sh("xdotool windowmove --sync " + id + " 100 120");
    EXPECT_EQ(p.wait_line("TITLE MOVED", kPatienceMs), "TITLE MOVED 100 120");

    // The first close is held back by the page: the window stays.
    request_window_close(std::stoul(id));
    EXPECT_EQ(p.wait_line("TITLE HELD", kPatienceMs), "TITLE HELD 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sh("xdotool search --onlyvisible --name '^Corvane Tracker$' | head -n1"), id);

    // The second one is let through: the shell destroys the window and the program ends.
    request_window_close(std::stoul(id));
    EXPECT_FALSE(p.wait_line("EXIT", kPatienceMs).empty());
    EXPECT_EQ(p.wait(kPatienceMs), 0);
}

TEST_F(ShellWindow, TheProgramsWindowAndASecondStart) {
    const std::string runtime = (dir.path() / "run").string();
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime};
    Process first({tracker_exe().string()}, env);
    const std::string id = find_window("^Corvane Tracker$");
    ASSERT_FALSE(id.empty());

    // 384 x 600, centred on the 1280 x 800 screen, no frame from the window manager.
    std::string info = sh("xwininfo -id " + id);
    EXPECT_NE(info.find("Width: 384"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 600"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left X:  448"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  100"), std::string::npos) << info;
    EXPECT_EQ(sh("xprop -id " + id + " _NET_FRAME_EXTENTS"), "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0");
    EXPECT_NE(sh("xprop -id " + id + " WM_NAME"), "");

    sh("xdotool windowminimize --sync " + id);
    // The window manager sets the state after the unmap: wait for it, with a generous bound.
    std::string state = sh_until("xprop -id " + id + " WM_STATE", "Iconic");
    EXPECT_NE(state.find("Iconic"), std::string::npos) << state;

    // A second start hands over and ends with 0; the first copy's window comes back, focused.
    Process second({tracker_exe().string(), "--some-argument"}, env);
    EXPECT_EQ(second.wait(kPatienceMs), 0);
    state = sh_until("xprop -id " + id + " WM_STATE", "Normal");
    EXPECT_NE(state.find("Normal"), std::string::npos) << state;
    const std::string active = std::to_string(std::stoul(id));
    EXPECT_EQ(sh_until("xdotool getactivewindow", active), active);
    EXPECT_EQ(sh("xdotool search --onlyvisible --name '^Corvane Tracker$' | wc -l"), "1");
}

// On a screen shorter than the window the window is as tall as the screen's work area, from its
// top, so that nothing of it lies below the screen (the page scrolls); where it fits, it keeps its
// 600.
TEST(ShellWindowShortScreen, TheWindowFitsTheWorkArea) {
    for (const auto& [screen, height, top] : {std::tuple{560, 560, 0}, std::tuple{600, 600, 0}, std::tuple{700, 600, 50}}) {
        SCOPED_TRACE("a screen " + std::to_string(screen) + " high");
        TempDir dir{"corvane-shell-short"};
        ScopedDataHome home;
        XSession x{XSession::Options{1024, screen, true}};
        const std::string runtime = (dir.path() / "run").string();
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        Process app({tracker_exe().string()}, {"XDG_RUNTIME_DIR=" + runtime});
        const std::string id = find_window("^Corvane Tracker$");
        ASSERT_FALSE(id.empty());
        const std::string info = sh("xwininfo -id " + id);
        EXPECT_NE(info.find("Width: 384"), std::string::npos) << info;
        EXPECT_NE(info.find("Height: " + std::to_string(height) + "\n"), std::string::npos) << info;
        EXPECT_NE(info.find("Absolute upper-left Y:  " + std::to_string(top) + "\n"), std::string::npos) << info;
    }
}

TEST_F(ShellWindow, APageWhoseProcessCrashesIsLoadedAgain) {
    Process p({probe_exe(), write_file(dir.path() / "page.html", kLoadsPage)});
    const std::string first = p.wait_line("TITLE LOADED", kPatienceMs);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.find("[]"), std::string::npos) << "a launch loads the plain address: " << first;
    const std::vector<pid_t> web = descendants_named(p.pid(), "WebKitWebProces");
    ASSERT_EQ(web.size(), 1u);
    ASSERT_EQ(kill(web[0], SIGKILL), 0);
    const std::string again = p.wait_line("TITLE LOADED", kPatienceMs);
    ASSERT_FALSE(again.empty()) << "the page was not loaded again";
    // The page learns why it was loaded again: it carries on with the running session.
    EXPECT_NE(again.find("[?after=crash]"), std::string::npos) << again;
    const std::vector<pid_t> now = descendants_named(p.pid(), "WebKitWebProces");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], web[0]);
}

// A screenshot runs beside the window: while one is held at its start, the page can go to
// another address, lose its process or close the window. The held screenshot still ends with its
// files; a page loaded meanwhile gets its own answer; a closing program waits for it.
TEST_F(ShellWindow, AScreenshotHoldsNeitherTheWindowNorThePageThatAskedForIt) {
    const std::string first = "00000000-0000-4000-8000-0000000000a1", second = "00000000-0000-4000-8000-0000000000a2";
    const struct {
        const char* then;
        bool crash;       // the test takes the page's process down once the screenshot is held
        bool second_ask;  // a page loaded afterwards asks for its own
    } rows[] = {
        {"reload", false, true},
        {"stay", true, true},
        {"close", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.then);
        TempDir gate("corvane-gate");
        ScopedDataHome own_home;
        std::string page = kCapturePage;
        page.replace(page.find("@THEN@"), 6, row.then);
        Process p({probe_exe(), write_file(dir.path() / "capture.html", page)},
                  {"SHELL_PROBE_CAPTURE_GATE=" + gate.path().string()});
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(gate.path() / "asked-1") && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(std::filesystem::exists(gate.path() / "asked-1")) << "the page never asked";
        if (row.crash) {
            const std::vector<pid_t> web = descendants_named(p.pid(), "WebKitWebProces");
            ASSERT_EQ(web.size(), 1u);
            ASSERT_EQ(kill(web[0], SIGKILL), 0);
        }
        // All of this happens while the first screenshot is still held.
        if (row.second_ask)
            ASSERT_EQ(p.wait_line("TITLE ASKED " + second, 30000), "TITLE ASKED " + second) << "the window was held";
        else
            ASSERT_FALSE(p.wait_line("EXIT", 30000).empty()) << "the window was held";
        std::ofstream(gate.path() / "open");
        if (row.second_ask) {
            EXPECT_EQ(p.wait_line("TITLE ANSWER " + second, 30000), "TITLE ANSWER " + second + " data:image/jpeg;base64,");
        } else {
            EXPECT_EQ(p.wait(30000), 0);
        }
        // The screenshot whose page went still left its files (meta.json comes last).
        EXPECT_TRUE(std::filesystem::exists(own_home.data() / "shots" / first / "meta.json"));
        for (const std::string& line : p.lines()) EXPECT_EQ(line.rfind("TITLE ANSWER " + first, 0), std::string::npos) << line;
    }
}

TEST(ShellStart, WithoutADisplayTheProgramEndsWith101) {
    TempDir dir("corvane-nodisplay");
    ScopedDataHome home;
    std::string out;
    int rc = run_capture("XDG_RUNTIME_DIR=" + dir.path().string() + " DISPLAY= WAYLAND_DISPLAY= " +
                             tracker_exe().string() + " 2>&1",
                         &out);
    EXPECT_EQ(rc, 101) << out;
    EXPECT_NE(out.find("running the application failed"), std::string::npos) << out;
}
