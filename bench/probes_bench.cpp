// poll_input runs every second while tracking: its round trip through the command table
// (arguments in, compact JSON out) should cost no more than a command that does nothing.
// Compare BM_PollInputRoundTrip with BM_NoOpRoundTrip (in process), and BM_HostPollInput with
// BM_HostUnknownCommand (a request line to a running corvane-hostctl and its answer line back;
// an unknown name is answered without running anything). Run with and without a DISPLAY.
#include <benchmark/benchmark.h>

#include "core/command_table.hpp"
#include "platform/input_counters.hpp"
#include "probes_hostctl.hpp"

using namespace corvane;

namespace {

Answer no_op(const Args&) { return Answer::success(nullptr); }

void round_trip(benchmark::State& state, const Command& cmd) {
    const Json args = Json::object();
    for (auto _ : state) {
        Answer a = run_command(cmd, args);
        std::string text = to_compact(a.value);
        benchmark::DoNotOptimize(text);
    }
}

void BM_NoOpRoundTrip(benchmark::State& state) {
    static const Command cmd{"no_op", Mode::Sync, &no_op};
    round_trip(state, cmd);
}

void BM_PollInputRoundTrip(benchmark::State& state) {
    start_input_counters();
    round_trip(state, *find_command("poll_input"));
}

void host_round_trip(benchmark::State& state, const char* cmd) {
    test::HostctlProcess host;
    host.call(cmd);  // started and counting
    for (auto _ : state) benchmark::DoNotOptimize(host.call(cmd));
}

void BM_HostUnknownCommand(benchmark::State& state) { host_round_trip(state, "no_such_command"); }
void BM_HostPollInput(benchmark::State& state) { host_round_trip(state, "poll_input"); }

}  // namespace

BENCHMARK(BM_NoOpRoundTrip);
BENCHMARK(BM_PollInputRoundTrip);
BENCHMARK(BM_HostUnknownCommand);
BENCHMARK(BM_HostPollInput);
BENCHMARK_MAIN();
