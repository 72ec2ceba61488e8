#include "platform/web_engine_memory.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace corvane {

namespace {

// A variable each helper reads when it starts, its value, and whether this process reads it too.
struct Setting {
    const char* name;
    const char* value;
    bool here;
};
constexpr Setting kSettings[] = {
    {"Malloc", "1", false},
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", true},
    {"MALLOC_ARENA_MAX", "1", false},
    {"MALLOC_MMAP_THRESHOLD_", "65536", false},
    {"MALLOC_TRIM_THRESHOLD_", "65536", false},
    {"MALLOC_TOP_PAD_", "0", false},
    {"JSC_alwaysDoFullCollection", "1", false},
    {"JSC_percentCPUPerMBForEdenTimer", "0.0003125", false},
};

std::vector<std::string>& added_here() {
    static std::vector<std::string> names;
    return names;
}

// The engine's helper programs, as their paths end.
constexpr const char* kHelpers[] = {"/WebKitWebProcess", "/WebKitNetworkProcess", "/WebKitGPUProcess"};

std::atomic<bool> wanted{false};

// The engine's switch to the system's allocator, which it reads before main.
constexpr const char* kAllocator = "Malloc";
// Tells the program started again that the switch in its environment is its own.
constexpr const char* kRestarted = "CORVANE_ALLOCATOR_ADDED";

// Starts this program again with the allocator's switch in its environment, unless the member
// set it; in the program started again, takes the switch out of the environment (the engine has
// read it by now, and what the program starts other than a helper is to run without it).
void restart_with_system_allocator(char** argv) {
    if (std::getenv(kRestarted)) {
        ::unsetenv(kRestarted);
        ::unsetenv(kAllocator);
        return;
    }
    if (!argv || !argv[0] || std::getenv(kAllocator)) return;
    if (::setenv(kAllocator, "1", 0) != 0 || ::setenv(kRestarted, "1", 1) != 0) {
        ::unsetenv(kAllocator);
        ::unsetenv(kRestarted);
        return;
    }
    // By its path, so that the process keeps its name (the kernel names it after the file).
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
    if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) exe = "/proc/self/exe";
    ::execv(exe.c_str(), argv);
    // Not started again (no /proc): this process keeps the engine's allocator.
    ::unsetenv(kAllocator);
    ::unsetenv(kRestarted);
}

bool ends_with(const char* s, const char* tail) {
    const std::size_t n = std::strlen(s), m = std::strlen(tail);
    return n >= m && std::strcmp(s + n - m, tail) == 0;
}

// Whether a command line starts one of the engine's helpers (in a sandbox, the sandbox's
// command line names the helper further on).
bool starts_a_helper(const gchar* const* argv) {
    for (; argv && *argv; ++argv)
        for (const char* helper : kHelpers)
            if (ends_with(*argv, helper)) return true;
    return false;
}

}  // namespace

void use_lean_web_engine_settings(char** argv) {
    restart_with_system_allocator(argv);
    for (const Setting& s : kSettings)
        if (s.here && !std::getenv(s.name) && ::setenv(s.name, s.value, 0) == 0) added_here().push_back(s.name);
    // One arena for all threads here too: the screenshot runs on a worker and composes on
    // threads of its own, and an arena each would keep what each freed. (The helpers' other
    // settings would make every buffer of 64 KB or more here a fresh mapping.)
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 1);
    wanted = true;
}

void add_web_helper_settings(GSubprocessLauncher* launcher) {
    for (const Setting& s : kSettings)
        // One the member set is theirs: the helper takes it as it is.
        if (!g_subprocess_launcher_getenv(launcher, s.name)) g_subprocess_launcher_setenv(launcher, s.name, s.value, FALSE);
}

gchar** starting_environment() {
    gchar** env = g_get_environ();
    for (const std::string& name : added_here()) env = g_environ_unsetenv(env, name.c_str());
    return env;
}

}  // namespace corvane

// The web engine starts each of its helpers (the page's process at the first load and after a
// crash, the network process) with a GSubprocessLauncher made for it, which holds a copy of this
// process's environment. This program's own definition of the launcher's spawn comes before
// GIO's, so the engine's calls come here first: the helpers' launchers take the settings, and
// then GIO's own spawn runs as it would have.
extern "C" GSubprocess* g_subprocess_launcher_spawnv(GSubprocessLauncher* self, const gchar* const* argv, GError** error) {
    using Spawn = GSubprocess* (*)(GSubprocessLauncher*, const gchar* const*, GError**);
    static const Spawn gio_spawn = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "g_subprocess_launcher_spawnv"));
    if (!gio_spawn) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the program cannot find GIO's process launcher");
        return nullptr;
    }
    if (corvane::wanted && self && corvane::starts_a_helper(argv)) corvane::add_web_helper_settings(self);
    return gio_spawn(self, argv, error);
}
