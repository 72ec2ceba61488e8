#pragma once
// Wires the request families, the key and token checks, CORS and the test knobs to one server.
#include <functional>

#include "app.hpp"

namespace devserver {

bool origin_allowed(const Settings& s, const std::string& origin);

// A route handler that first answers the injected failure taken for its request, if any (test
// knobs): a request that carries a body is answered only once the server has read the body, so
// that none of it is left on the connection for the next request.
httplib::Server::Handler faultable(httplib::Server::Handler handler);

// Binds 127.0.0.1:<port> (0: a free port), calls `on_listening` with the port, then serves
// until stop() is called on the server from another thread or the process ends.
int serve(App& app, httplib::Server& server, const std::function<void(int)>& on_listening, bool log_requests);

}  // namespace devserver
