#include "harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace devtest {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string templ = (fs::temp_directory_path() / "corvane-devtest-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path = templ;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

namespace {

pid_t spawn(const std::vector<std::string>& args, int& out_fd) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setenv("CORVANE_DEMO_PASSWORD", kDemoPassword, 1);
        setenv("CORVANE_OTHER_PASSWORD", kOtherPassword, 1);
        std::vector<char*> argv;
        std::string exe = DEVSERVER_EXE;
        argv.push_back(exe.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    out_fd = fds[0];
    return pid;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

}  // namespace

int run_devserver(const std::vector<std::string>& args, std::string* out) {
    int fd;
    pid_t pid = spawn(args, fd);
    std::string text = read_all(fd);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Server::Server(std::vector<std::string> args, bool knobs) {
    std::vector<std::string> all = {"--port", "0", "--quiet"};
    if (knobs) all.push_back("--test-knobs");
    bool has_data = false;
    for (const auto& a : args) has_data |= a == "--data";
    if (!has_data) all.insert(all.end(), {"--memory", "--seed", "--data", data_.path.string()});
    all.insert(all.end(), args.begin(), args.end());
    int fd;
    pid_ = spawn(all, fd);
    // Read up to the "listening on" line; the seed prints its lines before it.
    std::string text;
    char c;
    const std::string marker = "listening on http://127.0.0.1:";
    while (read(fd, &c, 1) == 1) {
        text += c;
        if (c == '\n') {
            auto pos = text.rfind(marker);
            if (pos != std::string::npos) {
                port_ = std::stoi(text.substr(pos + marker.size()));
                break;
            }
        }
    }
    close(fd);  // later output goes to a closed pipe; the server ignores SIGPIPE
    if (port_ == 0) throw std::runtime_error("devserver did not start: " + text);
}

Server::~Server() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

httplib::Client Server::client() const {
    httplib::Client c("127.0.0.1", port_);
    // Bounds for a failure only: a busy machine can hold the server back for a long while.
    c.set_connection_timeout(60);
    c.set_read_timeout(60);
    return c;
}

httplib::Headers Member::auth() const {
    return {{"apikey", kAnonKey}, {"Authorization", "Bearer " + access}};
}

json body_json(const httplib::Result& r) {
    if (!r) return nullptr;
    try {
        return json::parse(r->body);
    } catch (...) {
        return nullptr;
    }
}

Member sign_in(const Server& s, const std::string& tag, const std::string& password) {
    auto c = s.client();
    auto r = c.Post("/api/desktop/login", json{{"tag", tag}, {"password", password}}.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("sign-in failed for " + tag);
    json b = json::parse(r->body);
    return {b["user"]["id"], b["access_token"], b["refresh_token"]};
}

namespace {
httplib::Headers headers_for(const Member* who) {
    return who ? who->auth() : httplib::Headers{{"apikey", kAnonKey}};
}
}  // namespace

httplib::Result get(const Server& s, const std::string& path, const Member* who) {
    return s.client().Get(path, headers_for(who));
}

httplib::Result post(const Server& s, const std::string& path, const Member* who, const json& body,
                     httplib::Headers extra) {
    auto h = headers_for(who);
    h.insert(extra.begin(), extra.end());
    return s.client().Post(path, h, body.dump(), "application/json");
}

httplib::Result patch(const Server& s, const std::string& path, const Member* who, const json& body) {
    auto h = headers_for(who);
    h.emplace("Prefer", "return=minimal");
    return s.client().Patch(path, h, body.dump(), "application/json");
}

httplib::Result del(const Server& s, const std::string& path, const Member* who, const std::string& body) {
    auto h = headers_for(who);
    if (body.empty()) return s.client().Delete(path, h);
    return s.client().Delete(path, h, body, "application/json");
}

std::string iso_now_plus(long long ms) {
    using namespace std::chrono;
    long long t = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + ms;
    std::time_t secs = t / 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(t % 1000));
    return buf;
}

std::string uuid() {
    static std::mt19937_64 rng{std::random_device{}()};
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-8%03llx-%012llx",
                  static_cast<unsigned long long>(rng() & 0xffffffff), static_cast<unsigned long long>(rng() & 0xffff),
                  static_cast<unsigned long long>(rng() & 0xfff), static_cast<unsigned long long>(rng() & 0xfff),
                  static_cast<unsigned long long>(rng() & 0xffffffffffff));
    return buf;
}

}  // namespace devtest
