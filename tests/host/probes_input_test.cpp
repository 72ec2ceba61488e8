// The input counters: how raw events are tallied, and the real thing under a private X server
// with xdotool making the input.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_counters.hpp"
#include "probes_hostctl.hpp"
#include "support/xsession.hpp"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

struct Counts {
    std::uint64_t mouse, key, any;
    bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{mouse " << c.mouse << ", key " << c.key << ", any " << c.any << "}";
}

Counts counts_of(const Json& answer) {
    const Json& v = answer.at("ok");
    return {v.at("mouse").get<std::uint64_t>(), v.at("key").get<std::uint64_t>(), v.at("any").get<std::uint64_t>()};
}

}  // namespace

TEST(InputTally, CountsEachEventKindOnce) {
    using Step = std::function<void(InputTally&)>;
    auto key = [](bool modifier) { return Step([=](InputTally& t) { t.key_press(modifier); }); };
    auto press = [](int b) { return Step([=](InputTally& t) { t.button_press(b); }); };
    auto release = [](int b) { return Step([=](InputTally& t) { t.button_release(b); }); };
    auto motion = [](bool moves, bool scrolls) { return Step([=](InputTally& t) { t.motion(moves, scrolls); }); };
    auto move = motion(true, false);
    auto move_holding = [](std::uint32_t held) { return Step([=](InputTally& t) { t.move_holding(held); }); };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Counts expected;
    };
    const Case cases[] = {
        {"left click", {press(1), release(1)}, {1, 0, 1}},
        {"right and middle clicks, extra button", {press(3), release(3), press(2), release(2), press(9), release(9)}, {3, 0, 3}},
        {"one step of each wheel button", {press(4), press(5), press(6), press(7)}, {4, 0, 4}},
        {"a key press", {key(false)}, {0, 1, 1}},
        {"a modifier alone", {key(true), key(true)}, {0, 0, 0}},
        {"Shift with a letter", {key(true), key(false)}, {0, 1, 1}},
        {"pointer moves", {move, move, move}, {0, 0, 3}},
        {"a smooth-scroll step", {motion(false, true)}, {1, 0, 1}},
        {"a motion that moves and scrolls", {motion(true, true)}, {1, 0, 2}},
        {"a motion that does neither", {motion(false, false)}, {0, 0, 0}},
        {"left drag", {press(1), move, move, release(1)}, {1, 0, 3}},
        {"right drag", {press(3), move, release(3)}, {1, 0, 2}},
        {"middle drag", {press(2), move, move, release(2), move}, {1, 0, 2}},
        {"extra-button drag", {press(8), move, release(8)}, {1, 0, 1}},
        {"middle and left held", {press(2), press(1), move, release(1), move, release(2)}, {2, 0, 3}},
        {"a wheel step during a middle drag", {press(2), press(4), move, release(2)}, {2, 0, 2}},
        {"a release without a press", {release(2), move}, {0, 0, 1}},
        // Moves read apart from the presses carry the buttons held with them.
        {"moves holding nothing, the left or the right button", {move_holding(0), move_holding(1 << 1), move_holding(1 << 3)}, {0, 0, 3}},
        {"a move holding the middle button only", {move_holding(1 << 2)}, {0, 0, 0}},
        {"a move holding the middle and the left button", {move_holding((1 << 2) | (1 << 1))}, {0, 0, 1}},
        {"a move holding nothing while the tally saw a middle press", {press(2), move_holding(0)}, {1, 0, 2}},
    };
    for (const Case& c : cases) {
        InputTally t;
        for (const Step& s : c.steps) s(t);
        const InputCounts got = t.counts();
        EXPECT_EQ((Counts{got.mouse, got.key, got.any}), c.expected) << c.what;
    }
}

TEST(PollInput, RealInputChangesTheCountersAsItShould) {
    test::XSession x;
    test::HostctlProcess host;
    const Counts start = counts_of(host.call("poll_input"));
    EXPECT_EQ(start, (Counts{0, 0, 0})) << "counting starts with the host";

    struct Step {
        const char* xdotool;  // arguments
        Counts delta;         // change since the step before
    };
    Counts expected = start;
    auto run = [&](const std::vector<Step>& steps, const char* where) {
        for (const Step& s : steps) {
            ASSERT_EQ(test::run_capture("xdotool " + std::string(s.xdotool) + " >/dev/null 2>&1"), 0) << s.xdotool;
            expected = {expected.mouse + s.delta.mouse, expected.key + s.delta.key, expected.any + s.delta.any};
            // The listener reads the events on its own thread: wait until they have arrived, then
            // a little longer for any that should not be counted.
            test::wait_for([&] { return counts_of(host.call("poll_input")) == expected; });
            std::this_thread::sleep_for(250ms);
            const Counts got = counts_of(host.call("poll_input"));
            ASSERT_EQ(got, expected) << "after xdotool " << s.xdotool << " " << where;
        }
    };
    // xdotool moves the pointer by a relative move through XTest (the server makes raw motion for
    // it) and to a place by setting it there (a warp: no raw motion); each is one move.
    run({
            {"click 1", {1, 0, 1}},
            {"click 4", {1, 0, 1}},  // a wheel step
            {"click 5 click 6 click 7", {3, 0, 3}},
            {"mousemove_relative 10 10", {0, 0, 1}},
            {"mousemove 300 300", {0, 0, 1}},
            {"mousemove 310 300 mousemove 320 300 mousemove_relative -- -5 0", {0, 0, 3}},
            {"key a", {0, 1, 1}},
            {"keydown shift keyup shift", {0, 0, 0}},  // a modifier alone
            {"key Control_L Alt_L Super_L Caps_Lock ISO_Level3_Shift", {0, 0, 0}},
            {"key shift+b", {0, 1, 1}},
            {"click 3", {1, 0, 1}},
            {"mousedown 2 mousemove_relative 5 5 mouseup 2", {1, 0, 1}},  // middle drag: the press only
            {"mousedown 2 mousemove 200 200 mouseup 2", {1, 0, 1}},
            {"mousedown 1 mousemove_relative 5 5 mouseup 1", {1, 0, 2}},
            {"mousedown 1 mousemove 250 250 mouseup 1", {1, 0, 2}},
            {"key Return", {0, 1, 1}},
        },
        "over the bare screen");
    if (HasFatalFailure()) return;

    // Over a window that takes pointer motion itself, the server sends it no further: the
    // moves still count, once each.
    const pid_t window = test::spawn("xev -geometry 600x500+0+0");
    ASSERT_EQ(test::run_capture("xdotool search --sync --onlyvisible --name '^Event Tester$' >/dev/null 2>&1"), 0);
    run({
            {"mousemove 200 200", {0, 0, 1}},
            {"mousemove_relative 5 5", {0, 0, 1}},
            {"mousemove 210 220 mousemove_relative 3 0 mousemove 230 220", {0, 0, 3}},
            {"click 1", {1, 0, 1}},
        },
        "over a window");
    test::kill_and_reap(window);
}

// Without a display the host still answers: the compact object, members in order, all zero.
TEST(PollInput, ZerosWithoutAUsableDisplay) {
    for (const char* env : {"env -u DISPLAY", "env DISPLAY=", "env DISPLAY=:4242", "env DISPLAY=nonsense"}) {
        std::string out;
        EXPECT_EQ(test::run_capture(std::string(env) + " '" + test::hostctl_exe().string() + "' poll_input", &out), 0)
            << env;
        EXPECT_EQ(out, "{\"mouse\":0,\"key\":0,\"any\":0}\n") << env;
    }
}

TEST(PollInput, TheHostOutlivesItsXServer) {
    auto x = std::make_unique<test::XSession>();
    test::HostctlProcess host;
    host.call("poll_input");  // the host is up and counting
    ASSERT_EQ(test::run_capture("xdotool click 1 key a >/dev/null 2>&1"), 0);
    Counts before{};
    test::wait_for([&] { return (before = counts_of(host.call("poll_input"))) == Counts{1, 1, 2}; });
    ASSERT_EQ(before, (Counts{1, 1, 2}));
    x.reset();  // the server goes away under the listener
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counts_of(host.call("poll_input")), before) << "the counts keep their last values";
    EXPECT_EQ(host.call("active_app"), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(host.running());
}
