#pragma once
// File storage: objects are files under <data>/storage/<bucket>/<path>.
#include <optional>
#include <string>

#include "app.hpp"

namespace devserver {

// A bucket name and an object path that are safe to turn into a file path; nullopt otherwise.
std::optional<std::string> safe_object_path(const std::string& bucket, const std::string& path);

// /storage/v1/object/... for a caller that presented the publishable key.
void handle_storage(App& app, const Caller& caller, const std::string& rest, const httplib::Request& req,
                    httplib::Response& res);
// Public and signed downloads, which need no key (an image element sends no headers).
bool handle_storage_open(App& app, const std::string& rest, const httplib::Request& req, httplib::Response& res);

}  // namespace devserver
