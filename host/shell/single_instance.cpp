#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "core/json.hpp"
#include "core/task_runtime.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxMessage = 64 * 1024;

bool make_address(const fs::path& p, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = p.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Reads until a newline or the end, at most kMaxMessage bytes, waiting at most `ms` in total.
bool read_line(int fd, std::string& out, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (out.find('\n') == std::string::npos) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return !out.empty();
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > kMaxMessage) return false;
    }
    out.resize(out.find('\n'));
    return true;
}

bool write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SingleInstance::SingleInstance(std::string app_id) : app_id_(std::move(app_id)) {}

SingleInstance::~SingleInstance() { release(); }

fs::path SingleInstance::runtime_folder() {
    if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        struct stat st;
        if (stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return xdg;
    }
    fs::path dir = fs::path("/tmp") / ("com.corvane.tracker-" + std::to_string(getuid()));
    mkdir(dir.c_str(), 0700);
    // Use the folder only when it is really ours and closed to others (not a planted link).
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
        throw std::runtime_error("runtime folder " + dir.string() + " is not a private folder of this user");
    return dir;
}

SingleInstance::Outcome SingleInstance::acquire(int argc, char** argv) {
    fs::path dir;
    try {
        dir = runtime_folder();
    } catch (const std::exception& e) {
        std::cerr << "single instance: " << e.what() << "; starting without the guard\n";
        return Outcome::Primary;
    }
    const fs::path lock_path = dir / (app_id_ + ".lock");
    socket_path_ = dir / (app_id_ + ".sock");

    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        std::cerr << "single instance: cannot open " << lock_path << ": " << std::strerror(errno) << "\n";
        return Outcome::Primary;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
        unlink(socket_path_.c_str());
        sockaddr_un addr;
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0 || !make_address(socket_path_, addr) ||
            bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
            std::cerr << "single instance: cannot listen on " << socket_path_ << ": " << std::strerror(errno) << "\n";
            if (listen_fd_ >= 0) close(listen_fd_);
            listen_fd_ = -1;
        }
        return Outcome::Primary;
    }
    close(lock_fd_);
    lock_fd_ = -1;

    // Another copy holds the lock: hand over. It may still be binding its socket, so try a while.
    Json msg = {{"args", Json::array()}, {"cwd", ""}};
    for (int i = 0; i < argc; ++i) msg["args"].push_back(argv[i]);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) msg["cwd"] = cwd;
    std::string text;
    try {
        text = to_compact(msg) + "\n";
    } catch (const std::exception&) {  // arguments that are not UTF-8: hand over without them
        text = R"({"args":[],"cwd":""})" "\n";
    }
    std::string last_error = "no answer";
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        if (fd >= 0 && make_address(socket_path_, addr) &&
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::string ack;
            bool ok = write_all(fd, text) && read_line(fd, ack, 5000) && ack == "ok";
            close(fd);
            if (ok) return Outcome::HandedOver;
            last_error = "the running copy did not acknowledge";
            break;
        }
        last_error = std::strerror(errno);
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cerr << "single instance: cannot reach the running copy (" << last_error << "); starting on its own\n";
    return Outcome::Independent;
}

void SingleInstance::listen(Callback cb, TaskRuntime& tasks) {
    if (listen_fd_ < 0) return;
    // The thread sleeps in poll until a start knocks or release() wakes it through this.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        std::cerr << "single instance: cannot make a wake-up descriptor: " << std::strerror(errno) << "\n";
        return;
    }
    listener_ = std::thread([this, cb = std::move(cb), &tasks] {
        pthread_setname_np(pthread_self(), "single-instance");
        while (!stopping_) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                std::cerr << "single instance: poll failed: " << std::strerror(errno) << "\n";
                break;
            }
            if (stopping_ || p[1].revents) break;
            if (!(p[0].revents & POLLIN)) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Only our own user may hand over a start.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
                close(fd);
                continue;
            }
            std::string line;
            if (!read_line(fd, line, 2000)) {
                close(fd);
                continue;
            }
            std::vector<std::string> args;
            std::string cwd;
            try {
                Json msg = Json::parse(line);
                for (const auto& a : msg.at("args")) args.push_back(a.get<std::string>());
                cwd = msg.at("cwd").get<std::string>();
            } catch (const std::exception&) {
                close(fd);
                continue;
            }
            write_all(fd, "ok\n");
            close(fd);
            tasks.post([cb, args = std::move(args), cwd = std::move(cwd)]() mutable { cb(std::move(args), std::move(cwd)); });
        }
    });
}

void SingleInstance::release() {
    stopping_ = true;
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        ssize_t n;
        do n = write(wake_fd_, &one, sizeof one);
        while (n < 0 && errno == EINTR);
    }
    if (listener_.joinable()) listener_.join();
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) {
        close(lock_fd_);
        lock_fd_ = -1;
    }
}

}  // namespace corvane
