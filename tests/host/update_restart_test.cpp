// Restarting into the installed executable: the hook (the single-instance lock's release) runs
// first, then the process becomes the new program with the same arguments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>

#include "update/restart.hpp"
#include "update_fixture.hpp"

using namespace corvane::test;
namespace update = corvane::update;

namespace {

std::string own_arguments_line() {
    std::string all = read_file("/proc/self/cmdline");
    std::vector<std::string> args;
    for (size_t start = 0; start < all.size();) {
        size_t nul = all.find('\0', start);
        args.push_back(all.substr(start, nul - start));
        start = nul + 1;
    }
    std::string line;
    for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
    return line;
}

TEST(UpdateRestart, RunsTheHookThenBecomesTheNewExecutable) {
    TempDir dir("corvane-restart");
    fs::path log = dir.path() / "log";
    fs::path exe = dir.path() / "bundle" / "corvane-tracker";
    write_file(exe,
               "#!/bin/sh\n[ -e /proc/$$/fd/42 ] && echo \"descriptor 42 inherited\" >> " + shell_quote(log.string()) +
                   "\necho \"new $$\" \"$@\" >> " + shell_quote(log.string()) + "\n",
               fs::perms(0755));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A descriptor opened without close-on-exec does not reach the new program.
        ::dup2(::open("/dev/null", O_RDONLY), 42);
        update::set_before_restart([&] { std::ofstream(log, std::ios::app) << "hook " << getpid() << "\n"; });
        update::restart_into(exe);
        _exit(3);  // only when the restart failed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The same process (same id) ran the hook and then the new program, with our arguments.
    std::string args = own_arguments_line();
    EXPECT_EQ(read_file(log), "hook " + std::to_string(child) + "\nnew " + std::to_string(child) +
                                  (args.empty() ? "" : " " + args) + "\n");
}

TEST(UpdateRestart, AMissingExecutableIsReportedAndTheHookKept) {
    TempDir dir("corvane-restart");
    bool hook_ran = false;
    update::set_before_restart([&] { hook_ran = true; });
    std::string why = update::restart_into(dir.path() / "missing" / "corvane-tracker");
    EXPECT_NE(why.find("cannot start"), std::string::npos) << why;
    EXPECT_FALSE(hook_ran) << "the lock must not be released when nothing restarts";
    update::set_before_restart(nullptr);
}

}  // namespace
