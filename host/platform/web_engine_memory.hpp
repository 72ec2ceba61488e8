#pragma once
// The web engine's memory settings for its helper processes, and the environment of the
// programs the program starts.
#include <gio/gio.h>

namespace corvane {

// The web engine's own allocator hands freed pages back to the system from a thread that wakes
// ten times a second after any work at all, and the pages it hands back are faulted in again at
// the next tick. For one small page that changes once a second that is the larger part of the
// web process's CPU time in the background. With `Malloc` in a process's environment when it
// starts, the engine takes the system's allocator there instead; it only asks whether the
// variable is set, so every value means the same, "0" included. The web view's helpers are
// given it as they start (below). This process would have to have it before main, as the engine
// chooses while its libraries start: so the program starts itself again once, with the switch
// (0.16 s of CPU and of wall time at a launch here), and then takes it out of its environment.
// That is the cheaper whole day: the engine's thread costs this process some 0.11 % of a core
// while it tracks (40 s of CPU over ten hours, some 250 launches' worth), and stopping the
// thread instead keeps what this process frees (a long run with it stopped grew here by some
// 2 MB at every screenshot).
// The system's allocator keeps what is freed for later: each thread that allocates at a busy
// moment gets an arena of its own (up to eight per processor) that keeps its free pages, and
// every large block freed raises the size below which blocks come from the arenas rather than
// straight from the system. The helpers keep one arena, take blocks from 64 KB up straight
// from the system and give a free top of the arena back at once: the page's process holds some
// 4-5 MB less, and no arena per passing thread. This process takes the one arena only: with
// the others every buffer of 64 KB or more (a screenshot's rows and encodes) is a fresh mapping
// faulted in page by page, which made a screenshot's work in memory 1.6-4.4 times slower.
// The engine's poll of the system's free memory (every 5 s, in this process) goes too; the same
// switch also keeps the helpers from watching their own use. This process reads it each time it
// starts a page's process, so it is the one setting this process keeps in its own environment.
// The page's script engine collects its objects when one of two timers fires, one for its young
// objects and one for all of them; each timer's next delay is set from how much the last
// collection of its kind freed, and one that freed next to nothing (it came right after another)
// puts that timer off for good. With both stopped, the objects the page drops (and what they hold
// of the engine's: elements, strings) pile up at 0.5-1 MB a minute until the heap reaches the
// engine's own limit, some 47 MB of script objects, an hour or more later; two long runs in ten
// did that, at minutes 7 and 77. The helpers make every collection a whole one: the young timer
// then has no young collection to go by and never stops, and it is paced as the engine paces
// whole collections (some five a minute of a few ms each: no CPU time the states bench can tell).
// The allocator's and the collector's settings go to the helpers alone: each is added to the
// environment of a helper as the engine starts it (the page's process after a crash too), and
// the allocator's switch that this process starts again with leaves its environment first
// thing in main, so what this process or its libraries start (the browser for a link, a session
// bus and the daemons it starts in turn) runs with the allocator as the member set it.
// Settings already in the environment are the member's and are left as they are. Call first
// thing in main, before any thread, with main's argv (for the start again).
void use_lean_web_engine_settings(char** argv);

// Adds the settings that are not there yet to the environment of a helper about to be started.
void add_web_helper_settings(GSubprocessLauncher* launcher);

// The web view's helpers measure their own memory this often (seconds) when their watch is on:
// reading the kernel's account of their pages costs ~15 ms each time. The engine's default is
// 30 s.
constexpr double kWebEngineMemoryPoll = 120;

// The environment the process was started with, for the programs it starts that are not part
// of it (the browser for a link) and for its own restart after an update: without the memory
// monitor's switch unless it was there at start. Free with g_strfreev.
gchar** starting_environment();

}  // namespace corvane
