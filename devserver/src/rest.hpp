#pragma once
// The REST tables: reads with select/filters/order/limit, inserts and upserts, PATCH and DELETE,
// each limited by the access rules of its table.
#include <string>

#include "app.hpp"
#include "schema.hpp"

namespace devserver {

void handle_rest(App& app, const Caller& caller, const std::string& table, const httplib::Request& req,
                 httplib::Response& res);

// The member owns the workspace or belongs to it.
bool in_workspace(App& app, const std::string& uid, const std::string& workspace_id);
json cell_json(const Column& c, const SqlValue& v);

}  // namespace devserver
