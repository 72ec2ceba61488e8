#include "platform/web_engine_memory.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvane {

namespace {

// A variable each helper reads when it starts, its value, and for the system allocator's own
// settings the same setting for this process (mallopt), 0 for none.
struct Setting {
    const char* name;
    const char* value;
    int mallopt_param;
};
constexpr Setting kSettings[] = {
    {"Malloc", "1", 0},
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0},
    {"MALLOC_ARENA_MAX", "1", M_ARENA_MAX},
    {"MALLOC_MMAP_THRESHOLD_", "65536", M_MMAP_THRESHOLD},
    {"MALLOC_TRIM_THRESHOLD_", "65536", M_TRIM_THRESHOLD},
    {"MALLOC_TOP_PAD_", "0", M_TOP_PAD},
    {"JSC_alwaysDoFullCollection", "1", 0},
    {"JSC_percentCPUPerMBForEdenTimer", "0.0003125", 0},
};

std::vector<std::string>& added_here() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void use_lean_web_engine_settings() {
    for (const Setting& s : kSettings) {
        if (std::getenv(s.name)) continue;  // the member's: the allocator has read it already
        if (::setenv(s.name, s.value, 0) == 0) added_here().push_back(s.name);
        if (s.mallopt_param) ::mallopt(s.mallopt_param, std::atoi(s.value));
    }
}

gchar** starting_environment() {
    gchar** env = g_get_environ();
    for (const std::string& name : added_here()) env = g_environ_unsetenv(env, name.c_str());
    return env;
}

}  // namespace corvane
