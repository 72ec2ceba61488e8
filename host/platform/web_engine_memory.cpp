#include "platform/web_engine_memory.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace corvane {

namespace {

// [variable, value], read by each helper when it starts.
constexpr const char* kSettings[][2] = {
    {"Malloc", "1"},
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
};

std::vector<std::string>& added_here() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void use_lean_web_engine_settings() {
    for (const auto& s : kSettings) {
        if (std::getenv(s[0])) continue;
        if (::setenv(s[0], s[1], 0) == 0) added_here().push_back(s[0]);
    }
}

gchar** starting_environment() {
    gchar** env = g_get_environ();
    for (const std::string& name : added_here()) env = g_environ_unsetenv(env, name.c_str());
    return env;
}

}  // namespace corvane
