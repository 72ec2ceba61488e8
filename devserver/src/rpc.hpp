#pragma once
// The remote functions under /rest/v1/rpc/.
#include "app.hpp"

namespace devserver {

void handle_rpc(App& app, const Caller& caller, const std::string& name, const httplib::Request& req,
                httplib::Response& res);

// Minutes tracked by a member in a workspace today, this week and this month, in the
// workspace's time zone, at the moment `at_ms`.
json workspace_totals(App& app, const std::string& uid, const std::string& workspace_id, std::int64_t at_ms);

}  // namespace devserver
