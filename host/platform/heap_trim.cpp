#include "platform/heap_trim.hpp"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

struct Trim {
    std::mutex mutex;
    std::condition_variable cv;
    bool due = false;
    Clock::time_point at{};
    std::chrono::milliseconds quiet{30000};
    std::once_flag started;
    bool running = false;
};

Trim& trim() {
    static Trim* t = new Trim;  // never destroyed: its thread may still wait at the process's end
    return *t;
}

void trimmer(Trim& t) {
    pthread_setname_np(pthread_self(), "heap-trim");
    std::unique_lock<std::mutex> lock(t.mutex);
    for (;;) {
        if (!t.due) {
            t.cv.wait(lock);
            continue;
        }
        if (Clock::now() < t.at) {
            t.cv.wait_until(lock, t.at);
            continue;
        }
        t.due = false;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
    }
}

}  // namespace

void trim_heap_when_quiet() {
    Trim& t = trim();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::call_once(t.started, [&t] {
        try {
            std::thread(trimmer, std::ref(t)).detach();
            t.running = true;
        } catch (const std::system_error&) {
        }
    });
    if (!t.running) return;  // no thread: the pages stay for the next burst, as before
    t.due = true;
    t.at = Clock::now() + t.quiet;
    t.cv.notify_all();
}

void set_heap_trim_quiet(std::chrono::milliseconds quiet) {
    Trim& t = trim();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.quiet = quiet;
    t.cv.notify_all();
}

}  // namespace corvane
