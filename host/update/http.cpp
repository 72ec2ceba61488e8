#include "update/http.hpp"

#include <curl/curl.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "update/error.hpp"

namespace corvane::update {
namespace {

void ensure_curl() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) throw UpdateError(std::string("the HTTP client could not be initialised: ") + curl_easy_strerror(rc));
}

struct Sink {
    std::string* body;
    int fd;
    std::size_t max;
    std::size_t received = 0;
    bool too_large = false;
    int write_error = 0;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t len = size * n;
    if (sink->max && sink->received + len > sink->max) {
        sink->too_large = true;
        return 0;  // stops the transfer
    }
    sink->received += len;
    if (sink->fd < 0) {
        sink->body->append(data, len);
        return len;
    }
    for (size_t done = 0; done < len;) {
        ssize_t w = ::write(sink->fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            sink->write_error = w < 0 ? errno : EIO;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return len;
}

// The rate rule of a transfer; libcurl calls this about once a second even while nothing comes.
struct Pace {
    std::uint64_t min_rate;
    long grace_secs;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool too_slow = false;
    double seconds = 0;
    std::uint64_t received = 0;
};

int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* pace = static_cast<Pace*>(user);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - pace->start).count();
    const double owed = static_cast<double>(pace->min_rate) * (elapsed - static_cast<double>(pace->grace_secs));
    if (owed <= 0 || static_cast<double>(now) >= owed) return 0;
    pace->too_slow = true;
    pace->seconds = elapsed;
    pace->received = static_cast<std::uint64_t>(now);
    return 1;  // stops the transfer
}

}  // namespace

HttpResponse http_get(const HttpRequest& req) {
    bool sent = false;
    return http_send(req, sent);
}

HttpResponse http_send(const HttpRequest& req, bool& sent) {
    sent = false;
    ensure_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw UpdateError("the HTTP client could not be initialised");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    for (const std::string& h : req.headers) {
        curl_slist* next = curl_slist_append(headers.get(), h.c_str());
        if (!next) throw UpdateError("out of memory");
        headers.release();
        headers.reset(next);
    }

    HttpResponse res;
    Sink sink{&res.body, req.body_fd, req.max_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    if (req.post) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.post->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.post->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.post ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that moves nothing for a while (a minute, unless asked otherwise) has stalled.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, req.stall_secs);
    if (req.timeout_secs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, req.timeout_secs);
    // An announced length over the limit stops the transfer before any byte.
    if (req.max_bytes) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    Pace pace{req.min_rate, req.grace_secs};
    if (req.min_rate > 0) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &pace);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    long head = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &head);
    sent = head > 0;
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        throw UpdateError("the answer of " + req.url + " is larger than " + std::to_string(req.max_bytes) + " bytes");
    if (sink.write_error)
        throw UpdateError("cannot store the answer of " + req.url + ": " + std::strerror(sink.write_error));
    if (pace.too_slow) {
        curl_off_t announced = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        throw UpdateError("the transfer of " + req.url + " was given up as too slow: " +
                          std::to_string(pace.received) + (announced >= 0 ? " of " + std::to_string(announced) : "") +
                          " bytes in " + std::to_string(static_cast<long>(pace.seconds)) + " s, where at least " +
                          std::to_string(req.min_rate) + " bytes a second are needed after the first " +
                          std::to_string(req.grace_secs) + " s");
    }
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw UpdateError("request to " + req.url + " failed: " + detail);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
    return res;
}

}  // namespace corvane::update
