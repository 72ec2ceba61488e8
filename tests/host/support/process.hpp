#pragma once
// A child process whose standard output the test reads line by line.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

class Process {
public:
    // Runs argv[0] (searched in PATH) with the extra environment entries "KEY=VALUE".
    explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~Process();  // kills the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The next line that starts with `prefix` (earlier lines are kept in lines()); "" on timeout
    // or when the output ends first.
    std::string wait_line(const std::string& prefix, int ms);
    // Waits for the process to end: its exit status, or -1 on timeout.
    int wait(int ms);
    pid_t pid() const { return pid_; }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    bool read_some(int ms);
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
    std::vector<std::string> lines_;
    size_t consumed_ = 0;
    int status_ = -2;
};

// The whole of a file under /proc; of a process that has ended, what was read before it ended
// (possibly nothing).
std::string read_proc_file(const std::filesystem::path& path);

// The processes below `root` whose name starts with `name` (the kernel keeps 15 characters).
std::vector<pid_t> descendants_named(pid_t root, const std::string& name);

// The environment process `pid` was started with ("KEY=VALUE" each; none once it has ended).
std::vector<std::string> environment_of(pid_t pid);

// The entry `key` ("KEY=VALUE") of an environment, or "" when it has none.
std::string environment_entry(const std::vector<std::string>& environment, const std::string& key);

// The environment entry `key` of process `pid` ("KEY=VALUE"), or "" when it has none.
std::string environment_entry(pid_t pid, const std::string& key);

}  // namespace corvane::test
