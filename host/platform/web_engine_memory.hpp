#pragma once
// The web engine's allocator, and the environment of the programs the program starts.
#include <glib.h>

namespace corvane {

// The web engine's own allocator hands freed pages back to the system from a thread that wakes
// ten times a second after any work at all, in this process and in each of the web view's
// helper processes, and every page it hands back is faulted in again at the next tick. For one
// small page that changes once a second that is the larger part of the program's CPU time while
// it sits in the background. With `Malloc` in its environment at its first allocation the engine
// takes the system's allocator instead; the helpers inherit the environment. Call once, first
// thing, before any thread. A value already in the environment is left as it is.
void use_system_allocator_for_web_engine();

// The environment the process was started with, for the programs it starts that are not part
// of it (the browser for a link) and for its own restart after an update: without the setting
// above unless it was there at start. Free with g_strfreev.
gchar** starting_environment();

}  // namespace corvane
