#pragma once
// A corvane-hostctl process in line mode for one test: one request line in, one answer line
// out, so that a test can make real input between two calls of the same running host.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "support/paths.hpp"

namespace corvane::test {

class HostctlProcess {
public:
    HostctlProcess() {
        signal(SIGPIPE, SIG_IGN);  // a host that died must fail the test, not end it
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string exe = hostctl_exe().string();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(exe.c_str(), exe.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~HostctlProcess() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    HostctlProcess(const HostctlProcess&) = delete;
    HostctlProcess& operator=(const HostctlProcess&) = delete;

    // Sends one request and answers the answer line ({"ok":..} or {"error":..}); throws when no
    // answer comes within the time limit.
    Json call(const std::string& cmd, const Json& args = Json::object(), int timeout_ms = 20000) {
        std::string line = to_compact(Json{{"cmd", cmd}, {"args", args}}) + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("hostctl does not take requests");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string answer = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return Json::parse(answer);
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) throw std::runtime_error("no answer from hostctl to " + cmd);
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("hostctl ended while answering " + cmd);
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t pid() const { return pid_; }

    // The process is still running.
    bool running() {
        int st;
        return waitpid(pid_, &st, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buf_;
};

}  // namespace corvane::test
