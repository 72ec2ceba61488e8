// The input listener reads a stream of input in batches: every event is counted, exactly, and
// the listener thread wakes a few times per tenth of a second at most, not once per event.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "probes_hostctl.hpp"
#include "support/process.hpp"
#include "support/xsession.hpp"
#include "thread_wakeups.hpp"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

std::uint64_t any_count(test::HostctlProcess& host) { return host.call("poll_input").at("ok").at("any").get<std::uint64_t>(); }

// Waits until the count reaches `want` (the listener may hold the last events for a moment),
// then a little longer so that a count running past it shows.
std::uint64_t settled_any(test::HostctlProcess& host, std::uint64_t want) {
    test::wait_for([&] { return any_count(host) >= want; });
    std::this_thread::sleep_for(250ms);
    return any_count(host);
}

}  // namespace

TEST(PollInput, AStreamOfPointerMovesIsCountedExactlyInBatches) {
    test::XSession x;
    test::HostctlProcess host;
    ASSERT_EQ(any_count(host), 0u);
    const auto before = test::thread_wakeups(host.pid(), "input-listener");
    ASSERT_TRUE(before.has_value()) << "no input listener thread in the host";

    // [moves, pause between moves in seconds]: a pointer stream at about 100 events a second,
    // then a burst with no pause at all.
    struct Stream {
        int moves;
        const char* pause;
    };
    const Stream streams[] = {{120, "0.01"}, {200, nullptr}};
    std::uint64_t expected = 0;
    double stream_seconds = 0;
    for (const Stream& s : streams) {
        std::string cmd = "xdotool";
        for (int i = 0; i < s.moves; ++i) {
            cmd += " mousemove_relative 1 0";
            if (s.pause) cmd += std::string(" sleep ") + s.pause;
        }
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(test::run_capture(cmd + " >/dev/null 2>&1"), 0);
        stream_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        expected += static_cast<std::uint64_t>(s.moves);
        EXPECT_EQ(settled_any(host, expected), expected) << "after " << s.moves << " moves";
    }

    // Sleeping in poll, then waiting out the batch: about two wake-ups per 100 ms of input (plus
    // the settling reads above), where reading each event as it comes would take one per move.
    const auto after = test::thread_wakeups(host.pid(), "input-listener");
    ASSERT_TRUE(after.has_value());
    const std::uint64_t wakeups = *after - *before;
    const double limit = 3 * std::ceil(stream_seconds / 0.1) + 6;
    EXPECT_LE(static_cast<double>(wakeups), limit)
        << wakeups << " wake-ups for " << expected << " events over " << stream_seconds << " s";
}
