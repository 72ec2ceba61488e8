// Crash consistency of spool.json: a host process saving blocks is killed with SIGKILL at
// random moments; after every kill the file must parse and hold every block whose save was
// answered. The whole run is bounded by time, not by a number of rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/json.hpp"
#include "store/spool_store.hpp"
#include "support/paths.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

struct Child {
    pid_t pid = -1;
    int to = -1;    // the child's stdin
    int from = -1;  // the child's stdout
};

Child start_hostctl() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        std::string exe = test::hostctl_exe().string();
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    return {pid, in[1], out[0]};
}

std::string save_line(const std::string& local_id, const std::string& focus) {
    Json b = {{"local_id", local_id}, {"id", "0a1b2c3d-0000-4000-8000-" + local_id}, {"workspace_id", "w"},
              {"user_id", "u"}, {"started_at", "2026-01-01T10:00:00.000Z"}, {"focus", focus},
              {"active_app", "Editor"}, {"is_manual", false}, {"activity_pct", 0}, {"mouse_pct", 0},
              {"keyboard_pct", 0}, {"minutes", std::string(400, 'm')}, {"tracked_secs", 600},
              {"synced", false}, {"session_id", "s"}, {"seq", 0}, {"gaps", "[]"}, {"project_id", nullptr}};
    return to_compact(Json{{"cmd", "db_save_block"}, {"args", {{"block", b}}}}) + "\n";
}

}  // namespace

TEST(SpoolCrash, KilledWritersLeaveAWholeFileWithEveryAnsweredSave) {
    ASSERT_TRUE(fs::exists(test::hostctl_exe())) << test::hostctl_exe();
    std::signal(SIGPIPE, SIG_IGN);
    test::ScopedDataHome home;
    std::mt19937 rng(std::random_device{}());

    std::set<std::string> answered;  // every local id whose save was answered, over all rounds
    int rounds = 0, kills_with_answers = 0, kills_mid_batch = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(18);
    while (std::chrono::steady_clock::now() < deadline || rounds < 10) {
        ++rounds;
        Child c = start_hostctl();
        ASSERT_GT(c.pid, 0);

        // Send a batch of saves from another thread while this one reads the answers; one of the
        // saves re-saves a block of an earlier round.
        std::vector<std::string> ids;
        for (int i = 0; i < 200; ++i) ids.push_back("r" + std::to_string(rounds) + "-" + std::to_string(i));
        std::string resave = answered.empty() ? std::string() : *std::next(answered.begin(), rng() % answered.size());
        std::thread writer([&] {
            for (std::size_t i = 0; i < ids.size(); ++i) {
                std::string line = save_line(ids[i], "round " + std::to_string(rounds));
                if (i == 3 && !resave.empty()) line += save_line(resave, "again");
                if (::write(c.to, line.data(), line.size()) < 0) break;
            }
            ::close(c.to);
        });
        // Kill at a random moment: in one round of four counted from the start (so also while the
        // first write creates the file), otherwise counted from the first answer, so that a slow,
        // loaded machine still sees kills in the middle of the batch.
        std::atomic<bool> first_answer{false};
        const bool from_start = rng() % 4 == 0;
        const int us = std::uniform_int_distribution<int>(0, from_start ? 30000 : 40000)(rng);
        std::thread killer([&, us, from_start] {
            if (!from_start) {
                auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!first_answer && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            ::kill(c.pid, SIGKILL);
        });

        // Read answers; map each one to its request in order.
        std::vector<std::string> order;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            order.push_back(ids[i]);
            if (i == 3 && !resave.empty()) order.push_back(resave);
        }
        std::string buf;
        std::size_t n_answers = 0;
        char chunk[4096];
        for (;;) {
            ssize_t r = ::read(c.from, chunk, sizeof chunk);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(r));
            std::size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                Json a = Json::parse(line);
                ASSERT_TRUE(a.contains("ok")) << line;
                ASSERT_LT(n_answers, order.size());
                answered.insert(order[n_answers++]);
                first_answer = true;
            }
        }
        killer.join();
        writer.join();
        ::close(c.from);
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        if (n_answers > 0) ++kills_with_answers;
        if (WIFSIGNALED(status) && n_answers > 0 && n_answers < order.size()) ++kills_mid_batch;

        // The file parses (or is not there yet) and holds every answered save.
        std::vector<Block> blocks;
        ASSERT_NO_THROW(blocks = read_spool()) << "round " << rounds;
        std::set<std::string> present;
        for (const Block& b : blocks) {
            EXPECT_TRUE(present.insert(b.local_id).second) << "twice: " << b.local_id;
            EXPECT_FALSE(b.synced);
        }
        for (const std::string& id : answered) ASSERT_TRUE(present.count(id)) << "round " << rounds << " lost " << id;
        // Blocks that were sent but whose answer never came may be there; nothing else may.
        for (const std::string& id : present)
            ASSERT_TRUE(answered.count(id) || std::find(order.begin(), order.end(), id) != order.end()) << id;
        for (const std::string& id : present) answered.insert(id);  // stored now: must stay

        // A killed writer may leave its temporary file; the next writer clears it, so at most
        // the last one's is there.
        int temporaries = 0;
        for (const auto& e : fs::directory_iterator(home.data()))
            if (e.path().filename() != "spool.json" && e.path().filename() != "spool.lock") ++temporaries;
        ASSERT_LE(temporaries, 1) << "round " << rounds;
    }
    // The run did hit writers in the middle of their work, not only before or after it.
    EXPECT_GT(kills_mid_batch, rounds / 2) << rounds << " rounds, " << kills_with_answers << " with answers";
    std::printf("%d rounds, %d killed mid-batch, %zu blocks\n", rounds, kills_mid_batch, answered.size());
}
