#include "shell/opener.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "platform/file_privacy.hpp"
#include "platform/web_engine_memory.hpp"

namespace corvane {

bool opener_allows(std::string_view url) {
    std::string lower(url.substr(0, 8));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"})
        if (std::string_view(lower).substr(0, prefix.size()) == prefix) return true;
    return false;
}

std::string open_url(const std::string& url) {
    if (!opener_allows(url)) return "not allowed to open url " + url;
    if (url.find('\0') != std::string::npos || url.find('\n') != std::string::npos) return "invalid url";
    // Handed over as one argument, never through a shell.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    GError* err = nullptr;
    // The browser or mail program it starts is the member's, with the member's own umask and
    // environment.
    gchar** env = starting_environment();
    gboolean ok = g_spawn_async(nullptr, argv, env,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                [](gpointer) {
                                    if (const auto mask = starting_umask()) ::umask(*mask);
                                }, nullptr, nullptr, &err);
    g_strfreev(env);
    if (!ok) {
        std::string text = err ? err->message : "cannot start xdg-open";
        if (err) g_error_free(err);
        return text;
    }
    return {};
}

}  // namespace corvane
