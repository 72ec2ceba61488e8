#pragma once
// Wires the request families, the key and token checks, CORS and the test knobs to one server.
#include <functional>

#include "app.hpp"

namespace devserver {

bool origin_allowed(const Settings& s, const std::string& origin);

// Binds 127.0.0.1:<port> (0: a free port), calls `on_listening` with the port, then serves
// until stop() is called on the server from another thread or the process ends.
int serve(App& app, httplib::Server& server, const std::function<void(int)>& on_listening, bool log_requests);

}  // namespace devserver
