// corvane-devserver: the dev backend on 127.0.0.1.
//   corvane-devserver [--port N] [--data DIR | --memory] [--seed] [--test-knobs] [options]
//   corvane-devserver seed --data DIR        creates the demo data, prints the sign-in, exits
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "seed.hpp"
#include "server.hpp"
#include "util.hpp"

#ifndef CORVANE_DEFAULT_ANON_KEY
#define CORVANE_DEFAULT_ANON_KEY "corvane-dev-publishable-key"
#endif
#ifndef CORVANE_DEFAULT_PORT
#define CORVANE_DEFAULT_PORT 54321
#endif

namespace {

const char* kUsage =
    "usage: corvane-devserver [seed] [options]\n"
    "  --port N            port on 127.0.0.1 (default " "54321" "; 0 picks a free one)\n"
    "  --data DIR          data folder (database, storage, signing secret)\n"
    "  --memory            keep the database in memory\n"
    "  --seed              create the demo data before serving\n"
    "  --test-knobs        enable the /__test/ endpoints (fault injection, token lifetimes)\n"
    "  --anon-key KEY      publishable API key\n"
    "  --jwt-secret S      token signing secret (or CORVANE_JWT_SECRET; default: made and kept in the data folder)\n"
    "  --cors-origin O     an allowed page origin; repeatable; \"host:*\" allows any port\n"
    "                      (or CORVANE_CORS_ORIGINS, comma separated)\n"
    "  --access-ttl SECS   access token lifetime (default 3600)\n"
    "  --free-mode         seats do not apply\n"
    "  --demo-password P   demo member's password for --seed (or CORVANE_DEMO_PASSWORD; default random)\n"
    "  --other-password P  second member's password (or CORVANE_OTHER_PASSWORD; default random)\n"
    "  --demo-tag T        demo member's tag (default demo)\n"
    "  --quiet             no request log on stderr\n";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int to_int(const std::string& flag, const std::string& v) {
    try {
        std::size_t used = 0;
        int n = std::stoi(v, &used);
        if (used == v.size()) return n;
    } catch (...) {
    }
    throw std::invalid_argument(flag + " needs a whole number, not \"" + v + "\"");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace devserver;
    Settings s;
    s.port = CORVANE_DEFAULT_PORT;
    s.anon_key = CORVANE_DEFAULT_ANON_KEY;
    s.jwt_secret = env("CORVANE_JWT_SECRET");
    s.demo_password = env("CORVANE_DEMO_PASSWORD");
    s.other_password = env("CORVANE_OTHER_PASSWORD");
    for (const auto& o : split(env("CORVANE_CORS_ORIGINS"), ','))
        if (!trim(o).empty()) s.cors_origins.push_back(trim(o));
    bool seed_only = false, quiet = false;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "seed" && i == 1) seed_only = true, s.seed = true;
            else if (a == "--port") {
                s.port = to_int(a, value());
                if (s.port < 0 || s.port > 65535) throw std::invalid_argument("--port must be 0..65535");
            } else if (a == "--data") s.data_dir = value();
            else if (a == "--memory") s.memory = true;
            else if (a == "--seed") s.seed = true;
            else if (a == "--test-knobs") s.test_knobs = true;
            else if (a == "--anon-key") s.anon_key = value();
            else if (a == "--jwt-secret") s.jwt_secret = value();
            else if (a == "--cors-origin") s.cors_origins.push_back(value());
            else if (a == "--access-ttl") s.access_ttl = std::max(1, to_int(a, value()));
            else if (a == "--free-mode") s.free_mode = true;
            else if (a == "--demo-password") s.demo_password = value();
            else if (a == "--other-password") s.other_password = value();
            else if (a == "--demo-tag") s.demo_tag = value();
            else if (a == "--quiet") quiet = true;
            else if (a == "--help" || a == "-h") {
                std::cout << kUsage;
                return 0;
            } else throw std::invalid_argument("unknown argument " + a);
        }
        if (seed_only && (s.memory || s.data_dir.empty()))
            throw std::invalid_argument("seed needs --data DIR (a database in memory would be lost at once)");
        if (s.anon_key.empty()) throw std::invalid_argument("--anon-key must not be empty");
        if (!s.jwt_secret.empty() && s.jwt_secret.size() < 32)
            throw std::invalid_argument("the signing secret must be at least 32 characters");
    } catch (const std::exception& e) {
        std::cerr << "corvane-devserver: " << e.what() << "\n" << kUsage;
        return 2;
    }

    // SIGINT and SIGTERM end the server cleanly; they are taken by a thread of their own.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        App app(s);
        if (s.seed) seed(app, std::cout);
        if (seed_only) return 0;
        httplib::Server server;
        std::thread([&server, stop_signals] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            // A signal that comes before the server listens stops it as soon as it does.
            while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            server.stop();
        }).detach();
        int rc = serve(app, server, [](int port) {
            std::cout << "listening on http://127.0.0.1:" << port << std::endl;
        }, !quiet);
        if (rc != 0) {
            std::cerr << "corvane-devserver: cannot listen on 127.0.0.1:" << s.port << "\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "corvane-devserver: " << e.what() << "\n";
        return 1;
    }
}
