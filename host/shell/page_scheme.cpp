#include "shell/page_scheme.hpp"

#include <string>

#include "shell/main_window.hpp"

namespace corvane {

const char* page_mime_type(const std::string& key) {
    auto ends = [&](const char* suffix) {
        std::string s(suffix);
        return key.size() >= s.size() && key.compare(key.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    const AppConfig& config = *static_cast<const AppConfig*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    if (path.empty() || path == "/") path = "/" + config.window.url;
    auto it = config.page_files.find(path);
    if (it == config.page_files.end()) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    std::string body;
    try {
        body = brotli_decode(it->second);
    } catch (const std::exception& e) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", e.what());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    gsize size = body.size();
    GBytes* bytes = g_bytes_new(body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    std::string type = std::string(page_mime_type(path)) + "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void register_page_scheme(WebKitWebContext* context, const AppConfig& config) {
    webkit_web_context_register_uri_scheme(context, kPageScheme, serve, const_cast<AppConfig*>(&config), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // A secure origin (local storage, Web Locks) that may send requests to the backend (CORS).
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace corvane
