#pragma once
// One HTTP(S) GET into memory with libcurl.
#include <cstddef>
#include <string>
#include <vector>

namespace corvane::update {

struct HttpRequest {
    std::string url;
    std::string user_agent;
    std::vector<std::string> headers;  // "Name: value"
    std::size_t max_bytes = 0;         // a larger body fails the request (0: no limit)
    long timeout_secs = 0;             // whole request (0: none; a stalled transfer fails anyway)
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Follows redirects (http and https only). Throws UpdateError on a transport failure (no
// connection, a body cut short, a body over max_bytes); any status is answered as is.
HttpResponse http_get(const HttpRequest& req);

}  // namespace corvane::update
