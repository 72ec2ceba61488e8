#include "platform/web_engine_memory.hpp"

#include <cstdlib>

namespace corvane {

namespace {
constexpr const char* kAllocatorSetting = "Malloc";
bool g_set_here = false;
}  // namespace

void use_system_allocator_for_web_engine() {
    if (g_set_here || std::getenv(kAllocatorSetting)) return;
    g_set_here = ::setenv(kAllocatorSetting, "1", 0) == 0;
}

gchar** starting_environment() {
    gchar** env = g_get_environ();
    if (g_set_here) env = g_environ_unsetenv(env, kAllocatorSetting);
    return env;
}

}  // namespace corvane
