// The window's state as the page hears it (focus, fully covered, minimised), with the real shell
// under a private X server with openbox; and the program's idle single-instance listener.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/shell_probe.hpp"
#include "support/xsession.hpp"
#include "thread_wakeups.hpp"

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

// Every report becomes the title "STATE f<focused> o<obscured> m<minimized>".
const char* kStatePage = R"HTML(<!doctype html><html><body><script>
window.__SHELL__.event.listen('window-state', ({ payload }) => {
  document.title = 'STATE f' + Number(payload.focused) + ' o' + Number(payload.obscured) + ' m' + Number(payload.minimized);
});
</script></body></html>)HTML";

class ShellState : public ::testing::Test {
protected:
    TempDir dir{"corvane-shell-state"};
    ScopedDataHome home;
    XSession x{XSession::Options{1280, 800, true}};
};

}  // namespace

TEST_F(ShellState, ThePageHearsFocusCoverAndMinimise) {
    const std::string page = (dir.path() / "page.html").string();
    std::ofstream(page) << kStatePage;
    Process p({probe_exe(), page});
    // Shown and focused: the state after the load.
    ASSERT_EQ(p.wait_line("TITLE STATE f1 o0 m0", kPatienceMs), "TITLE STATE f1 o0 m0");
    const std::string id = find_window("^Corvane Tracker$");
    ASSERT_FALSE(id.empty());

    // [what happens, the state the page hears afterwards]. The window sits at 448,100 (384 x 600)
    // on the 1280 x 800 screen; each terminal is given the focus once it shows.
    std::unique_ptr<Process> small, cover;
    auto terminal = [](const std::string& title, const char* geometry) {
        auto c = std::make_unique<Process>(std::vector<std::string>{"xterm", "-T", title, "-geometry", geometry});
        const std::string id = find_window("^" + title + "$");
        EXPECT_TRUE(!id.empty() && activate_window(std::stoul(id))) << title;
        return c;
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* state;
    };
    const Step steps[] = {
        {"a small window beside it takes the focus",
         [&] { small = terminal("small-term", "10x5+0+0"); },
         "f0 o0 m0"},
        {"a window over the whole screen covers it",
         [&] { cover = terminal("cover-term", "300x100+0+0"); },
         "f0 o1 m0"},
        {"it is activated: raised above the cover", [&] { EXPECT_TRUE(activate_window(std::stoul(id))); }, "f1 o0 m0"},
        {"it is minimised", [&] {
             cover.reset();
             small.reset();
             sh("xdotool windowminimize --sync " + id);
         }, "f0 o0 m1"},
        {"it is activated again", [&] { EXPECT_TRUE(activate_window(std::stoul(id))); }, "f1 o0 m0"},
    };
    for (const Step& s : steps) {
        s.act();
        const std::string want = std::string("TITLE STATE ") + s.state;
        ASSERT_EQ(p.wait_line(want, kPatienceMs), want) << s.what << "; the page heard: " << [&] {
            std::string all;
            for (const std::string& l : p.lines()) all += l + "; ";
            return all;
        }();
    }
}

TEST_F(ShellState, TheSingleInstanceListenerSleepsUntilAStartKnocks) {
    const std::string runtime = (dir.path() / "run").string();
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime};
    Process first({tracker_exe().string()}, env);
    const std::string id = find_window("^Corvane Tracker$");
    ASSERT_FALSE(id.empty());

    const auto before = thread_wakeups(first.pid(), "single-instance");
    ASSERT_TRUE(before.has_value()) << "no single-instance thread";
    std::this_thread::sleep_for(1500ms);  // a thread that polled on a timer would wake here
    EXPECT_EQ(thread_wakeups(first.pid(), "single-instance"), before) << "the idle listener woke up";

    // It still answers: a second start hands over and ends with 0.
    Process second({tracker_exe().string()}, env);
    EXPECT_EQ(second.wait(kPatienceMs), 0);
    EXPECT_GT(thread_wakeups(first.pid(), "single-instance").value_or(0), *before);
}
