#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <iostream>
#include <thread>

#include "auth.hpp"
#include "rest.hpp"
#include "rpc.hpp"
#include "storage.hpp"
#include "util.hpp"
#include "website.hpp"

namespace devserver {

namespace {

const char* kAllowHeaders =
    "authorization, apikey, content-type, prefer, x-upsert, x-client-info, accept, accept-profile, content-profile, "
    "range, cache-control, pragma, x-corvane-device, x-corvane-app, x-corvane-device-name, x-corvane-os";

bool matches_origin_pattern(const std::string& pattern, const std::string& origin) {
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ":*") == 0) {
        const std::string base = pattern.substr(0, pattern.size() - 2);
        if (origin == base) return true;
        if (origin.rfind(base + ":", 0) != 0) return false;
        const std::string port = origin.substr(base.size() + 1);
        return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    }
    return pattern == origin;
}

// Closes the connection a request came on, without an answer (a test knob).
void drop_connection(const httplib::Request& req) {
    for (int fd = 3; fd < 65536; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) {
            if (errno == EBADF && fd > 4096) break;
            continue;
        }
        if (local.sin_family != AF_INET || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
            linger lg{1, 0};  // reset rather than a tidy close
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

// The injected failure taken for the request this thread is serving, kept for its route handler
// when the request carries a body.
thread_local std::optional<FaultRule> t_pending_fault;

void send_fault(httplib::Response& res, const FaultRule& fault) {
    send_json(res, fault.status, {{"code", "TEST"}, {"message", "injected failure"}, {"error", "injected failure"}});
}

bool carries_body(const httplib::Request& req) {
    if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

struct RequestLog {
    std::mutex mutex;
    std::deque<json> entries;
    std::uint64_t next_seq = 0;
};

// The request log's entry for the request this thread is answering (0: none), so that its
// answer can be added once it is known.
thread_local std::uint64_t t_log_seq = 0;

// Adds the answer's status to the request's log entry and, for a refused token request, the
// reason the backend gave (a used token tells a different story from an unknown one).
void log_answer(RequestLog& log, const httplib::Request& req, const httplib::Response& res) {
    const std::uint64_t seq = t_log_seq;
    t_log_seq = 0;
    if (seq == 0) return;
    std::string reason;
    if (res.status >= 400 && req.path == "/auth/v1/token") {
        auto body = parse_json_bounded(res.body);
        if (body && body->is_object() && (*body)["error_description"].is_string())
            reason = (*body)["error_description"].get<std::string>();
    }
    std::lock_guard lock(log.mutex);
    for (auto it = log.entries.rbegin(); it != log.entries.rend(); ++it) {
        if ((*it)["seq"] != seq) continue;
        (*it)["status"] = res.status;
        if (!reason.empty()) (*it)["error"] = reason;
        break;
    }
}

bool check_apikey(App& app, const httplib::Request& req, httplib::Response& res) {
    std::string key = req.has_header("apikey") ? req.get_header_value("apikey") : req.get_param_value("apikey");
    if (key.empty()) {
        send_json(res, 401, {{"message", "No API key found in request"},
                             {"hint", "No `apikey` request header or url param was found."}});
        return false;
    }
    if (key != app.settings.anon_key) {
        send_json(res, 401, {{"message", "Invalid API key"}, {"hint", "Double check your publishable API key."}});
        return false;
    }
    return true;
}

// The caller of a backend request, or false with the 401 already answered.
bool read_caller(App& app, const httplib::Request& req, httplib::Response& res, Caller& who, bool storage) {
    TokenProblem problem;
    who = caller_from_bearer(app, req.get_header_value("Authorization"), problem);
    if (problem == TokenProblem::None) return true;
    const bool expired = problem == TokenProblem::Expired;
    if (storage)
        send_json(res, 401, {{"statusCode", "401"}, {"error", "Unauthorized"}, {"message", expired ? "jwt expired" : "invalid jwt"}});
    else
        send_error(res, 401, expired ? "PGRST303" : "PGRST301", expired ? "JWT expired" : "JWT could not be decoded");
    return false;
}

template <typename F>
void guarded(httplib::Response& res, F&& f) {
    try {
        f();
    } catch (const HttpError& e) {
        send_error(res, e.status, e.code, e.message, e.details);
    } catch (const SqlError& e) {
        send_error(res, 500, "XX000", "database error", e.what());
    } catch (const std::exception& e) {
        send_error(res, 500, "XX000", e.what());
    }
}

void register_backend(App& app, httplib::Server& server) {
    auto rest = [&app](const httplib::Request& req, httplib::Response& res) {
        if (!check_apikey(app, req, res)) return;
        std::lock_guard lock(app.mutex);
        Caller who;
        if (!read_caller(app, req, res, who, false)) return;
        const std::string target = req.matches[1];
        guarded(res, [&] {
            if (target.rfind("rpc/", 0) == 0) return handle_rpc(app, who, target.substr(4), req, res);
            handle_rest(app, who, target, req, res);
        });
    };
    const char* rest_path = R"(/rest/v1/([A-Za-z0-9_]+(?:/[A-Za-z0-9_]+)?))";
    server.Get(rest_path, faultable(rest)).Post(rest_path, faultable(rest)).Patch(rest_path, faultable(rest))
        .Delete(rest_path, faultable(rest)).Put(rest_path, faultable(rest));

    server.Post("/auth/v1/token", faultable([&app](const httplib::Request& req, httplib::Response& res) {
        if (!check_apikey(app, req, res)) return;
        const std::string grant = req.get_param_value("grant_type");
        if (grant != "refresh_token")
            return send_json(res, 400, {{"error", "unsupported_grant_type"},
                                        {"error_description", "grant_type must be refresh_token"},
                                        {"message", "Unsupported grant type"}});
        json body = parse_json_bounded(req.body).value_or(json());
        std::string token = body.is_object() && body["refresh_token"].is_string() ? body["refresh_token"].get<std::string>() : "";
        std::lock_guard lock(app.mutex);
        std::string error;
        auto session = refresh_session(app, token, error);
        if (!session)
            return send_json(res, 400, {{"error", "invalid_grant"}, {"error_description", error}, {"message", error}});
        send_json(res, 200, *session);
    }));
    server.Get("/auth/v1/user", faultable([&app](const httplib::Request& req, httplib::Response& res) {
        if (!check_apikey(app, req, res)) return;
        std::lock_guard lock(app.mutex);
        Caller who;
        if (!read_caller(app, req, res, who, false)) return;
        if (!who.member()) return send_json(res, 401, {{"message", "This endpoint requires a signed-in member"}});
        send_json(res, 200, user_record(app, who.uid));
    }));

    auto storage = [&app](const httplib::Request& req, httplib::Response& res) {
        const std::string target = req.matches[1];
        {
            std::lock_guard lock(app.mutex);
            bool handled = false;
            guarded(res, [&] { handled = handle_storage_open(app, target, req, res); });
            if (handled) return;
        }
        if (!check_apikey(app, req, res)) return;
        std::lock_guard lock(app.mutex);
        Caller who;
        if (!read_caller(app, req, res, who, true)) return;
        guarded(res, [&] { handle_storage(app, who, target, req, res); });
    };
    const char* storage_path = R"(/storage/v1/object/(.+))";
    server.Get(storage_path, faultable(storage)).Post(storage_path, faultable(storage)).Put(storage_path, faultable(storage))
        .Delete(storage_path, faultable(storage));
}

void register_knobs(App& app, httplib::Server& server, RequestLog& log) {
    auto body_of = [](const httplib::Request& req) {
        auto b = parse_json_bounded(req.body.empty() ? "{}" : req.body);
        return b && b->is_object() ? std::move(*b) : json::object();
    };
    server.Post("/__test/faults", [&app, body_of](const httplib::Request& req, httplib::Response& res) {
        json b = body_of(req);
        FaultRule r;
        r.prefix = b.value("prefix", "");
        r.method = b.value("method", "");
        r.remaining = b.value("count", 1);
        r.status = b.value("status", 0);
        r.delay_ms = b.value("delay_ms", 0);
        r.drop = b.value("drop", false);
        r.hold = b.value("hold", false);
        if (r.prefix.empty() || r.prefix[0] != '/' || r.remaining < 1 || (r.status != 0 && (r.status < 100 || r.status > 599)))
            return send_json(res, 400, {{"message", "prefix (a path starting with /), count >= 1 and a valid status are needed"}});
        std::lock_guard lock(app.knob_mutex);
        r.held_until = app.releases + 1;
        app.faults.push_back(r);
        send_json(res, 200, {{"ok", true}});
    });
    // Lets every request held by a hold rule go on to its answer.
    server.Post("/__test/release", [&app](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(app.knob_mutex);
            ++app.releases;
        }
        app.held.notify_all();
        send_json(res, 200, {{"ok", true}});
    });
    server.Delete("/__test/faults", [&app](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(app.knob_mutex);
        app.faults.clear();
        send_json(res, 200, {{"ok", true}});
    });
    server.Post("/__test/tokens", [&app, body_of](const httplib::Request& req, httplib::Response& res) {
        json b = body_of(req);
        std::lock_guard lock(app.mutex);
        if (b.contains("access_ttl")) app.settings.access_ttl = std::max(1, b.value("access_ttl", 3600));
        if (b.contains("refresh_ttl")) app.settings.refresh_ttl = std::max(1, b.value("refresh_ttl", 30 * 86400));
        if (b.value("expire_now", false)) ++app.token_generation;
        if (b.value("revoke_refresh", false)) app.db().run("UPDATE refresh_tokens SET revoked = 1");
        send_json(res, 200, {{"access_ttl", app.settings.access_ttl}, {"refresh_ttl", app.settings.refresh_ttl}});
    });
    server.Post("/__test/free-mode", [&app, body_of](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(app.mutex);
        app.set_free_mode(body_of(req).value("on", false));
        send_json(res, 200, {{"ok", true}});
    });
    server.Get("/__test/requests", [&log](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(log.mutex);
        send_json(res, 200, json(log.entries));
    });
    server.Delete("/__test/requests", [&log](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(log.mutex);
        log.entries.clear();
        send_json(res, 200, {{"ok", true}});
    });
}

}  // namespace

httplib::Server::Handler faultable(httplib::Server::Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (t_pending_fault) {
            const FaultRule fault = *t_pending_fault;
            t_pending_fault.reset();
            return send_fault(res, fault);
        }
        handler(req, res);
    };
}

bool origin_allowed(const Settings& s, const std::string& origin) {
    if (origin.empty()) return false;
    static const std::vector<std::string> defaults = {"app://localhost", "http://127.0.0.1:*", "http://localhost:*"};
    for (const auto& p : s.cors_origins.empty() ? defaults : s.cors_origins)
        if (matches_origin_pattern(p, origin)) return true;
    return false;
}

int serve(App& app, httplib::Server& server, const std::function<void(int)>& on_listening, bool log_requests) {
    auto log = std::make_shared<RequestLog>();
    const bool knobs = app.settings.test_knobs;

    server.set_payload_max_length(64u << 20);
    // A body that comes slowly (a loaded machine, a test that sends it apart from the head) is
    // waited for rather than cut off.
    server.set_read_timeout(30, 0);
    // Room for many requests held back by the delay knob at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_pre_routing_handler([&app, log, knobs](const httplib::Request& req, httplib::Response& res) {
        t_pending_fault.reset();
        t_log_seq = 0;
        if (req.method == "OPTIONS") {
            res.status = 204;  // the CORS headers are added after routing
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!knobs || req.path.rfind("/__test/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
        {
            std::lock_guard lock(log->mutex);
            json headers = json::object();
            for (const auto& [k, v] : req.headers) {
                std::string lk = lower(k);
                if (lk == "apikey" || lk == "authorization" || lk == "prefer" || lk == "content-type" ||
                    lk == "x-upsert" || lk.rfind("x-corvane-", 0) == 0 || lk == "origin")
                    headers[lk] = v;
            }
            std::string body = req.body.size() > 8192 ? req.body.substr(0, 8192) : req.body;
            const std::string ctype = lower(req.get_header_value("Content-Type"));
            bool text = ctype.find("json") != std::string::npos || ctype.find("text") != std::string::npos;
            log->entries.push_back({{"method", req.method}, {"path", req.path}, {"target", req.target},
                                    {"headers", headers}, {"body", text ? json(body) : json(nullptr)},
                                    {"body_size", req.body.size()}, {"at", format_iso_ms(now_ms())},
                                    {"seq", ++log->next_seq}});
            t_log_seq = log->next_seq;
            if (log->entries.size() > 2000) log->entries.pop_front();
        }
        auto fault = app.take_fault(req.method, req.path);
        if (!fault) return httplib::Server::HandlerResponse::Unhandled;
        if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
        if (fault->hold) {
            std::unique_lock lock(app.knob_mutex);
            const std::uint64_t until = fault->held_until;
            app.held.wait(lock, [&app, until] { return app.releases >= until; });
        }
        if (fault->drop) {
            drop_connection(req);
            res.status = 500;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (fault->status != 0) {
            // The body is read by the server only on the way to a route: the answer waits for it.
            if (carries_body(req)) {
                t_pending_fault = *fault;
                return httplib::Server::HandlerResponse::Unhandled;
            }
            send_fault(res, *fault);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // A request with a body whose path has no route: its injected failure is answered here.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!t_pending_fault) return httplib::Server::HandlerResponse::Unhandled;
        const FaultRule fault = *t_pending_fault;
        t_pending_fault.reset();
        send_fault(res, fault);
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_post_routing_handler([&app, log, knobs](const httplib::Request& req, httplib::Response& res) {
        if (knobs) log_answer(*log, req, res);
        const std::string origin = req.get_header_value("Origin");
        if (!origin_allowed(app.settings, origin)) return;
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
        res.set_header("Access-Control-Expose-Headers", "Content-Range, Content-Type");
        if (req.method == "OPTIONS") {
            res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS");
            res.set_header("Access-Control-Allow-Headers", kAllowHeaders);
            res.set_header("Access-Control-Max-Age", "600");
            if (lower(req.get_header_value("Access-Control-Request-Private-Network")) == "true")
                res.set_header("Access-Control-Allow-Private-Network", "true");
        }
    });
    if (log_requests)
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            // Signed addresses carry their token in the query: keep it out of the log.
            std::string target = req.target;
            auto t = target.find("token=");
            if (t != std::string::npos) target = target.substr(0, t + 6) + "…";
            std::cerr << req.method << " " << target << " " << res.status << "\n";
        });

    register_backend(app, server);
    register_website(app, server);
    if (knobs) register_knobs(app, server, *log);
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("Corvane dev backend\n", "text/plain");
    });

    int port = app.settings.port;
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
        if (port < 0) return -1;
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        return -1;
    }
    on_listening(port);
    return server.listen_after_bind() ? 0 : -1;
}

}  // namespace devserver
