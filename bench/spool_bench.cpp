// Save and mark on a large spool (300 synced + 10,000 unsynced blocks), each reported with the
// ratio of its time to reading and writing a file of the same size:
//   ratio_plain   — against read + write in place (no flush)
//   ratio_durable — against read + write to a temporary file, fsync, rename, fsync the folder,
//                   which is what every spool write does
// The target is a ratio under 3.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/json.hpp"
#include "store/fs_util.hpp"
#include "store/json_scan.hpp"
#include "store/spool_store.hpp"
#include "support/paths.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// Block holds its texts escaped, as the file does.
Block make_block(int i, bool synced) {
    using jsonscan::escaped;
    Block b;
    b.local_id = "local-" + std::to_string(i) + "-5d2c9f0e-8b1a-4c3d-9e7f-0a1b2c3d4e5f";
    b.id = "0a1b2c3d-4e5f-4789-8bcd-" + std::to_string(100000000000 + i);
    b.workspace_id = "7f6e5d4c-3b2a-4190-8f7e-6d5c4b3a2910";
    b.user_id = "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";
    b.started_at = "2026-03-14T09:20:00.000Z";
    b.focus = escaped("Quarterly report — \"draft\" review");
    b.active_app = "Firefox";
    b.is_manual = false;
    std::string minutes = "[";
    for (int m = 0; m < 10; ++m) {
        if (m) minutes += ',';
        minutes += R"({"minute":)" + std::to_string(m) + R"(,"keys":42,"clicks":7,"moves":311,"app":"Firefox","title":"Quarterly report"})";
    }
    b.minutes = escaped(minutes + "]");
    b.tracked_secs = 600;
    b.synced = synced;
    b.session_id = "9e8d7c6b-5a49-4382-b1a0-f9e8d7c6b5a4";
    b.seq = i % 6;
    b.gaps = "[]";
    return b;
}

struct Fixture {
    test::ScopedDataHome home;
    std::size_t file_size = 0;
    double plain_ns = 0, durable_ns = 0;

    Fixture() {
        std::vector<Block> blocks;
        for (int i = 0; i < 300; ++i) blocks.push_back(make_block(i, true));
        for (int i = 300; i < 10300; ++i) blocks.push_back(make_block(i, false));
        write_spool(blocks);
        file_size = fs::file_size(spool_path());
    }

    void measure_baselines() {
        fs::path copy = home.data() / "baseline.bin";
        fs::copy_file(spool_path(), copy);
        auto time_it = [](auto&& op) {
            const int n = 20;
            op();  // warm
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < n; ++i) op();
            return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
        };
        plain_ns = time_it([&] {
            std::string bytes = fsutil::read_file(copy);
            int fd = ::open(copy.c_str(), O_WRONLY | O_TRUNC);
            benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
            ::close(fd);
        });
        durable_ns = time_it([&] {
            std::string bytes = fsutil::read_file(copy);
            fsutil::replace_file(copy, bytes, 0666);
        });
        fs::remove(copy);
    }

    void report(benchmark::State& state, double total_ns) {
        double per = total_ns / static_cast<double>(state.iterations());
        state.counters["file_MB"] = static_cast<double>(file_size) / 1e6;
        state.counters["ratio_plain"] = per / plain_ns;
        state.counters["ratio_durable"] = per / durable_ns;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class Op>
void run(benchmark::State& state, Op op) {
    Fixture& f = fixture();
    f.measure_baselines();  // right before, so both see the same load on a shared machine
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        op();
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    f.report(state, total);
}

void BM_SaveBlock(benchmark::State& state) {
    int i = 0;
    run(state, [&] {
        // Re-saving unsynced blocks keeps the file's size steady: replace and move to the end.
        spool_save_block(make_block(300 + (i++ % 10000), false));
    });
}

void BM_MarkSynced(benchmark::State& state) {
    run(state, [] {
        // Marks an id that is synced already: the whole read, prune and write, size unchanged.
        spool_mark_synced({make_block(299, true).local_id});
    });
}

// The parse alone: the file's text, already in memory, read into blocks.
void BM_ParseSpool(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string text = fsutil::read_file(spool_path());
    for (auto _ : state) benchmark::DoNotOptimize(read_block_list(text));
    state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
}

void BM_SaveBlockThroughCommandTable(benchmark::State& state) {
    Json arg = Json::parse(write_block(make_block(5000, false)));
    run(state, [&] { spool_save_block(read_block_text(to_compact(arg), false)); });
}

}  // namespace

BENCHMARK(BM_SaveBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarkSynced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseSpool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveBlockThroughCommandTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
