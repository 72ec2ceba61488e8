#pragma once
// Serves the embedded page files from the application's own scheme (app://localhost/...).
#include <webkit2/webkit2.h>

#include "app/app_config.hpp"

namespace corvane {
void register_page_scheme(WebKitWebContext* context, const AppConfig& config);
// The MIME type for a page file's key ("/main.js" -> "text/javascript").
const char* page_mime_type(const std::string& key);
}  // namespace corvane
