#pragma once
// A small pool of worker threads for the commands that must not hold the main thread
// (the update commands and the screenshot) and for the single-instance listener's callback.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class TaskRuntime {
public:
    explicit TaskRuntime(unsigned workers = 4);
    ~TaskRuntime();  // finish()
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    void post(std::function<void()> task);

    // Runs the queued tasks to their end, then joins the workers; a task posted once they have
    // gone is never run. For the program's end, while what the tasks use is still there.
    void finish();

private:
    void work();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace corvane
