#include "update/restart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/file_privacy.hpp"
#include "platform/web_engine_memory.hpp"

namespace corvane::update {
namespace {

std::mutex hook_mu;
std::function<void()>& hook_slot() {
    static std::function<void()> hook;
    return hook;
}

// This process's own arguments after the program name.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t nul = all.find('\0', start);
        if (nul == std::string::npos) nul = all.size();
        args.push_back(all.substr(start, nul - start));
        start = nul + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

void mark_descriptors_cloexec() {
    std::error_code ec;
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(e.path().filename().c_str());
        if (fd > 2) fds.push_back(fd);
    }
    for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

void set_before_restart(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    hook_slot() = std::move(hook);
}

std::string restart_into(const std::filesystem::path& exe) {
    std::vector<std::string> args = own_arguments();
    std::vector<char*> argv;
    std::string program = exe.string();
    argv.push_back(program.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    if (::access(program.c_str(), X_OK) != 0)
        return "cannot start " + program + ": " + strerror(errno);
    {
        std::lock_guard<std::mutex> lock(hook_mu);
        if (hook_slot()) hook_slot()();
    }
    // The new program starts with standard input, output and error only, and with the umask
    // and environment this one was started with.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) mark_descriptors_cloexec();
    const auto started_with = starting_umask();
    gchar** env = starting_environment();
    const mode_t own_umask = started_with ? ::umask(*started_with) : 0;
    ::execve(program.c_str(), argv.data(), env);
    const int err = errno;
    g_strfreev(env);
    if (started_with) ::umask(own_umask);
    return "cannot start " + program + ": " + strerror(err);
}

}  // namespace corvane::update
