#include "commands/token.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "app/identity.hpp"
#include "build_settings.hpp"
#include "platform/secrets.hpp"
#include "update/error.hpp"
#include "update/http.hpp"

// The member's refresh token, kept in the system credential store only. The three store
// commands go to the store afresh each time and never log the token.
//
// The trade of a refresh token for new tokens runs here rather than in the page: the backend
// rotates the token it trades, and the host outlives a page that dies while the trade is under
// way. The rotated token is stored before the answer goes back, and a page (the same or one
// loaded again) that asks with a token already traded in this run is given that trade's answer,
// so no token is ever sent twice.
namespace corvane::cmd {

namespace {
constexpr const char* kAccount = "refresh_token";
constexpr const char* kLabel = "Corvane Tracker refresh token";
// The trades kept for a page that asks again with the same token.
constexpr std::size_t kTradesKept = 8;
// A trade that moves no byte for this long is given up (its token may have been spent).
constexpr long kTradeStallSecs = 300;

struct Trade {
    std::string token;
    bool done = false;
    Answer answer = Answer::success(nullptr);
};

struct Trades {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Trade>> kept;
    // Bumped by every save and clear: a trade that began before one of them stores nothing,
    // since the sign-in it served has ended.
    std::uint64_t generation = 0;
};

Trades& trades() {
    static Trades t;
    return t;
}

// Sends the token request; answers {status, body} (body: the answer's JSON, or null), or
// {status: 0, body: null, lost: true} when the request went out and no answer came.
Answer send_trade(const std::string& token, const Json& headers, std::string& rotated) {
    update::HttpRequest req;
    req.url = std::string(settings::kSupabaseUrl) + "/auth/v1/token?grant_type=refresh_token";
    req.user_agent = std::string("corvane-tracker/") + kAppVersion;
    req.headers = {"Content-Type: application/json", std::string("apikey: ") + settings::kSupabaseAnonKey,
                   std::string("Authorization: Bearer ") + settings::kSupabaseAnonKey};
    if (headers.is_object()) {
        for (const auto& [name, value] : headers.items()) {
            // Only the device headers, and nothing that could split a header line.
            if (name.rfind("x-corvane-", 0) != 0 || !value.is_string()) continue;
            const std::string v = value.get<std::string>();
            if (v.find_first_of("\r\n") != std::string::npos || name.find_first_of(":\r\n ") != std::string::npos) continue;
            req.headers.push_back(name + ": " + v);
        }
    }
    req.post = to_compact(Json{{"refresh_token", token}});
    req.max_bytes = 1u << 20;
    req.stall_secs = kTradeStallSecs;
    bool sent = false;
    update::HttpResponse res;
    try {
        res = update::http_send(req, sent);
    } catch (const update::UpdateError& e) {
        if (!sent) return Answer::failure(e.what());
        return Answer::success(Json{{"status", 0}, {"body", nullptr}, {"lost", true}});
    }
    Json body = Json::parse(res.body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    if (res.status >= 200 && res.status < 300 && body.is_object() && body.contains("refresh_token") &&
        body["refresh_token"].is_string())
        rotated = body["refresh_token"].get<std::string>();
    return Answer::success(Json{{"status", res.status}, {"body", body}});
}
}  // namespace

Answer load_refresh_token(const Args&) {
    std::lock_guard lock(trades().mu);
    SecretRead r = secret_read(kAppIdentifier, kAccount);
    switch (r.status) {
        case SecretRead::Status::Found:
            return Answer::success(Json(std::move(r.value)));
        case SecretRead::Status::Missing:
            return Answer::success(nullptr);
        case SecretRead::Status::Failed:
            break;
    }
    return Answer::failure(std::move(r.error));
}

Answer save_refresh_token(const Args& args) {
    const std::string token = args.text("token");
    std::lock_guard lock(trades().mu);
    ++trades().generation;
    if (auto err = secret_write(kAppIdentifier, kAccount, kLabel, token)) return Answer::failure(std::move(*err));
    return Answer::success(nullptr);
}

Answer clear_refresh_token(const Args&) {
    std::lock_guard lock(trades().mu);
    ++trades().generation;
    if (auto err = secret_delete(kAppIdentifier, kAccount)) return Answer::failure(std::move(*err));
    return Answer::success(nullptr);
}

Answer exchange_refresh_token(const Args& args) {
    const std::string token = args.text("token");
    const Json headers = args.raw().contains("headers") ? args.raw()["headers"] : Json();
    Trades& t = trades();
    std::unique_lock lock(t.mu);
    for (const auto& kept : t.kept) {
        if (kept->token != token) continue;
        // The same token again (a page loaded anew, or a second caller): that trade's answer.
        auto same = kept;
        if (!same->done) std::fputs("corvane: a token trade asked for again while under way; it answers both\n", stderr);
        t.cv.wait(lock, [&] { return same->done; });
        return same->answer;
    }
    auto trade = std::make_shared<Trade>();
    trade->token = token;
    t.kept.push_back(trade);
    if (t.kept.size() > kTradesKept) t.kept.pop_front();
    const std::uint64_t began = t.generation;
    lock.unlock();

    std::string rotated;
    Answer answer = Answer::failure("the token request failed");
    try {
        answer = send_trade(token, headers, rotated);
    } catch (const std::exception& e) {
        answer = Answer::failure(e.what());
    }

    lock.lock();
    if (!rotated.empty()) {
        // Stored before anyone hears of it: a page that dies now finds the new token at its start.
        // Not once a save or clear has come since the trade began: that sign-in has ended.
        const bool stored = t.generation == began && !secret_write(kAppIdentifier, kAccount, kLabel, rotated);
        answer.value["stored"] = stored;
    }
    trade->answer = answer;
    trade->done = true;
    // A request that never went out may be sent again; every other outcome stays this token's.
    if (!answer.ok) std::erase(t.kept, trade);
    t.cv.notify_all();
    return answer;
}

}  // namespace corvane::cmd
