#pragma once
// How often a thread of another process went to sleep and woke again: the voluntary context
// switches of the first thread with the given name, from /proc.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace corvane::test {

inline std::optional<std::uint64_t> thread_wakeups(pid_t pid, const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
        }
    }
    return std::nullopt;
}

}  // namespace corvane::test
