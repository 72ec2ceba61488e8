#pragma once
// Handing back to the system what a burst of work freed, once the work has gone quiet.
#include <chrono>

namespace corvane {

// A screenshot allocates several megabytes at once (the display's rows, the canvas, the
// encodes) and frees them at its end. The system's allocator keeps freed pages for the next
// burst, and with one arena for all threads (see web_engine_memory.hpp) they stay in the process
// behind whatever was allocated after them: a step of 0.5-2 MB at each screenshot. This asks
// for every free page to be handed back once no further burst has come for the quiet time; the
// next screenshot, minutes later, takes its pages anew. Cheap to call after each burst: a
// second call within the quiet time moves the moment on. The trim runs on a thread of its own
// that sleeps while none is due.
void trim_heap_when_quiet();

// The quiet time: 30 s unless set (tests set less).
void set_heap_trim_quiet(std::chrono::milliseconds quiet);

}  // namespace corvane
