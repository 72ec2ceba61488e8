#pragma once
// The web engine's memory settings, and the environment of the programs the program starts.
#include <glib.h>

namespace corvane {

// The web engine's own allocator hands freed pages back to the system from a thread that wakes
// ten times a second after any work at all, in this process and in each of the web view's
// helper processes, and the pages it hands back are faulted in again at the next tick. For one
// small page that changes once a second that is the larger part of the program's CPU time in
// the background. With `Malloc` in its environment before its first allocation the engine takes
// the system's allocator instead. The engine's libraries allocate before main, so this process
// starts itself again once with the setting (same pid, arguments and descriptors); the helpers
// inherit it. The engine's poll of the system's free memory (every 5 s) goes too: the helpers
// still watch their own use (`kWebEngineMemoryPoll`). Call first thing in main, before any
// thread. Settings already in the environment are left as they are; when the restart fails
// the process carries on without the allocator setting in itself.
void use_lean_web_engine_settings(char** argv);

// The web view's helpers measure their own memory this often (seconds): reading the kernel's
// account of their pages costs ~15 ms each time. The engine's default is 30 s.
constexpr double kWebEngineMemoryPoll = 120;

// The environment the process was started with, for the programs it starts that are not part
// of it (the browser for a link) and for its own restart after an update: without the settings
// above unless they were there at start. Free with g_strfreev.
gchar** starting_environment();

}  // namespace corvane
