#pragma once
// One HTTP(S) GET with libcurl, into memory or into an open file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::update {

struct HttpRequest {
    std::string url;
    std::string user_agent;
    std::vector<std::string> headers;  // "Name: value"
    std::size_t max_bytes = 0;         // a larger body fails the request (0: no limit)
    long timeout_secs = 0;             // whole request (0: none; a stalled transfer fails anyway)
    // A transfer that must keep up (0: no such rule): once `grace_secs` seconds have passed it
    // must have received at least min_rate bytes for every second after them. So it ends within
    // grace_secs + size / min_rate seconds of its start, however slowly the server sends.
    std::uint64_t min_rate = 0;
    long grace_secs = 0;
    int body_fd = -1;                  // when set, the body is written to this file, not kept
    std::optional<std::string> post;   // when set, a POST of this body (redirects not followed)
    long stall_secs = 60;              // a transfer that moves nothing for this long fails
};

struct HttpResponse {
    long status = 0;
    std::string body;  // empty when the body went to body_fd
};

// Follows redirects (http and https only). Throws UpdateError on a transport failure (no
// connection, a body cut short, a body over max_bytes, a transfer over its time or under its
// rate, a failed write to body_fd); any status is answered as is.
HttpResponse http_get(const HttpRequest& req);

// As http_get; when it throws, `sent` tells whether the request may have reached the server
// (the connection was made and the request's head went out).
HttpResponse http_send(const HttpRequest& req, bool& sent);

}  // namespace corvane::update
