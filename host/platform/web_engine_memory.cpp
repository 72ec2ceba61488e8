#include "platform/web_engine_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane {

namespace {

// [variable, value]; the allocator's is read before main, the others when the first web view
// is made.
constexpr const char* kAllocator = "Malloc";
constexpr const char* kSettings[][2] = {
    {kAllocator, "1"},
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
};
// Carries the names of the settings this program added across its restart to itself.
constexpr const char* kAddedHere = "CORVANE_ENGINE_SETTINGS_ADDED";

std::vector<std::string>& added_here() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void use_lean_web_engine_settings(char** argv) {
    if (const char* added = std::getenv(kAddedHere)) {
        // The restart: the settings named are this program's own, not the member's.
        std::string list(added);
        ::unsetenv(kAddedHere);
        for (const auto& s : kSettings)
            if (("," + list + ",").find(std::string(",") + s[0] + ",") != std::string::npos) added_here().push_back(s[0]);
        return;
    }
    std::string list;
    for (const auto& s : kSettings) {
        if (std::getenv(s[0])) continue;
        if (::setenv(s[0], s[1], 0) != 0) continue;
        added_here().push_back(s[0]);
        list += (list.empty() ? "" : ",") + std::string(s[0]);
    }
    if (std::find(added_here().begin(), added_here().end(), kAllocator) == added_here().end()) return;
    ::setenv(kAddedHere, list.c_str(), 1);
    // By its path, so that the process keeps its name (the kernel names it after the file).
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) exe = "/proc/self/exe";
    ::execv(exe.c_str(), argv);
    // Not restarted (no /proc): the helpers still get the settings.
    ::unsetenv(kAddedHere);
}

gchar** starting_environment() {
    gchar** env = g_get_environ();
    for (const std::string& name : added_here()) env = g_environ_unsetenv(env, name.c_str());
    return env;
}

}  // namespace corvane
