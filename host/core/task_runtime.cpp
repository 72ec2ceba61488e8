#include "core/task_runtime.hpp"

#include <pthread.h>

namespace corvane {

TaskRuntime::TaskRuntime(unsigned workers) {
    if (workers == 0) workers = 1;
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "task-runtime");
            work();
        });
    }
}

TaskRuntime::~TaskRuntime() { finish(); }

void TaskRuntime::finish() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void TaskRuntime::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void TaskRuntime::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace corvane
