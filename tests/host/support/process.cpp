#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/xsession.hpp"

namespace corvane::test {

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
}

Process::~Process() {
    if (status_ == -2) kill_and_reap(pid_);
    if (out_ >= 0) close(out_);
}

bool Process::read_some(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
        lines_.push_back(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
    }
    return true;
}

std::string Process::wait_line(const std::string& prefix, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        while (consumed_ < lines_.size()) {
            const std::string& l = lines_[consumed_++];
            if (l.rfind(prefix, 0) == 0) return l;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return "";
        if (!read_some(static_cast<int>(left))) {
            if (std::chrono::steady_clock::now() >= deadline) return "";
            // End of output: nothing more will come.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) return "";
        }
    }
}

int Process::wait(int ms) {
    if (status_ != -2) return status_;
    int r = wait_exit(pid_, ms);
    status_ = r;
    return r;
}

std::string read_proc_file(const std::filesystem::path& path) {
    // A process that ends while its file is read makes the read fail with "No such process"
    // (a stream would throw): what was read by then is all there is.
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> comm;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string n = e.path().filename();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_proc_file(e.path() / "stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const pid_t pid = std::stoi(n);
        comm[pid] = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    std::vector<pid_t> out;
    for (const auto& [pid, c] : comm) {
        if (c.rfind(name, 0) != 0) continue;
        for (pid_t up = parent[pid]; up > 1; up = parent[up])
            if (up == root) { out.push_back(pid); break; }
    }
    return out;
}

std::vector<std::string> environment_of(pid_t pid) {
    std::vector<std::string> out;
    std::istringstream all(read_proc_file("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(all, entry, '\0');) out.push_back(entry);
    return out;
}

std::string environment_entry(const std::vector<std::string>& environment, const std::string& key) {
    for (const std::string& entry : environment)
        if (entry.rfind(key + "=", 0) == 0) return entry;
    return "";
}

std::string environment_entry(pid_t pid, const std::string& key) { return environment_entry(environment_of(pid), key); }

}  // namespace corvane::test
