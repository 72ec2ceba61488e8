#pragma once
// One running copy per user: a lock file (flock) and a Unix socket in the runtime folder. A
// second start hands its arguments and working folder to the running copy and ends.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

class TaskRuntime;

class SingleInstance {
public:
    enum class Outcome {
        Primary,      // this process is the running copy
        HandedOver,   // another copy runs and took our arguments: end with status 0
        Independent,  // another copy holds the lock but could not be reached: start anyway
    };
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

    explicit SingleInstance(std::string app_id);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Outcome acquire(int argc, char** argv);
    // Primary only: accepts later starts; `cb` runs on the task runtime.
    void listen(Callback cb, TaskRuntime& tasks);
    // Gives up the lock and the socket (before a restart into a new executable).
    void release();

    // The folder holding the lock and the socket: $XDG_RUNTIME_DIR, or a 0700 folder of our own
    // under /tmp keyed by the user id.
    static std::filesystem::path runtime_folder();

private:
    std::string app_id_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // eventfd: release() wakes the listener thread through it
    std::filesystem::path socket_path_;
    std::thread listener_;
    std::atomic<bool> stopping_{false};
};

}  // namespace corvane
