#include "support/xsession.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::test {

pid_t spawn(const std::string& command_line) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", ("exec " + command_line).c_str(), (char*)nullptr);
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill_and_reap(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void kill_and_reap(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

void request_window_close(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("cannot open the display");
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(window);
    ev.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = 2;  // from a pager or task bar: always honoured
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
}

XSession::XSession() : XSession(Options{}) {}
XSession::XSession(Options opt) { start(opt); }

void XSession::start(Options opt) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    xvfb_ = fork();
    if (xvfb_ == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        std::string fd = std::to_string(fds[1]);
        std::string screen = std::to_string(opt.width) + "x" + std::to_string(opt.height) + "x24";
        std::vector<const char*> args = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-noreset",
                                         "+extension", "XInputExtension", "+extension", "RANDR"};
        // Over TCP too; the server's access control lets in only this machine's own addresses.
        if (opt.tcp) args.insert(args.end(), {"-listen", "tcp"});
        else args.insert(args.end(), {"-nolisten", "tcp"});
        args.push_back(nullptr);
        execvp("Xvfb", const_cast<char* const*>(args.data()));
        _exit(127);
    }
    close(fds[1]);
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + num;
    if (const char* d = getenv("DISPLAY")) {
        had_display_ = true;
        old_display_ = d;
    }
    setenv("DISPLAY", display_.c_str(), 1);
    // Wait until the server takes connections.
    for (int i = 0; i < 200; ++i) {
        if (Display* d = XOpenDisplay(display_.c_str())) {
            XCloseDisplay(d);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (opt.window_manager) {
        wm_ = spawn("openbox --sm-disable >/dev/null 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
}

XSession::~XSession() {
    kill_and_reap(wm_);
    kill_and_reap(xvfb_);
    if (had_display_) setenv("DISPLAY", old_display_.c_str(), 1);
    else unsetenv("DISPLAY");
}

}  // namespace corvane::test
