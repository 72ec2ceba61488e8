#include "support/xsession.hpp"

#include <X11/Xatom.h>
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

namespace {

// Opens $DISPLAY for one question; false when it can't.
template <typename F>
bool on_display(F&& ask) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const bool yes = ask(d);
    XCloseDisplay(d);
    return yes;
}

Window window_prop(Display* d, Window on, const char* name) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Window value = None;
    if (XGetWindowProperty(d, on, XInternAtom(d, name, False), 0, 1, False, XA_WINDOW, &actual, &format, &n, &after,
                           &data) == Success &&
        data && actual == XA_WINDOW && format == 32 && n == 1)
        value = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return value;
}

// Ignores the BadWindow of a check window that is gone between two requests.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool wait_for(const std::function<bool()>& done, const std::function<bool()>& still_possible,
              std::chrono::milliseconds every) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        if (done()) return true;
        if ((still_possible && !still_possible()) || std::chrono::steady_clock::now() > give_up) return done();
        std::this_thread::sleep_for(every);
    }
}

bool window_manager_running() {
    return on_display([](Display* d) {
        auto old = XSetErrorHandler(ignore_x_errors);
        const Window check = window_prop(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK");
        const bool live = check != None && window_prop(d, check, "_NET_SUPPORTING_WM_CHECK") == check;
        XSync(d, False);
        XSetErrorHandler(old);
        return live;
    });
}

unsigned long active_window() {
    Window w = None;
    on_display([&](Display* d) {
        w = window_prop(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
        return true;
    });
    return w;
}

bool activate_window(unsigned long window) {
    // The request as a pager sends it, which the window manager always honours; sent again now and
    // then in case it came while the manager was still taking the window on.
    auto request = [window] {
        on_display([window](Display* d) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = static_cast<Window>(window);
            ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = 2;
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
            XSync(d, False);
            return true;
        });
    };
    auto next = std::chrono::steady_clock::now();
    return wait_for([&] {
        if (active_window() == window) return true;
        if (std::chrono::steady_clock::now() >= next) {
            request();
            next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        return false;
    }, {}, std::chrono::milliseconds(50));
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
    // Ready once the server takes connections and, with a window manager, once that manages the
    // screen: windows mapped before then would go unmanaged, and activating one would fail.
    auto xvfb_ready = [&] {
        Display* d = XOpenDisplay(display_.c_str());
        if (d) XCloseDisplay(d);
        return d != nullptr;
    };
    // Not ended yet (looked at without reaping it).
    auto running = [](pid_t pid) {
        return [pid] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
        };
    };
    std::string failed;
    if (!wait_for(xvfb_ready, running(xvfb_))) failed = "Xvfb on " + display_ + " never took a connection";
    if (failed.empty() && opt.window_manager) {
        wm_ = spawn("openbox --sm-disable >/dev/null 2>&1");
        if (!wait_for(window_manager_running, running(wm_))) failed = "openbox never managed " + display_;
    }
    if (!failed.empty()) {
        stop();
        throw std::runtime_error(failed);
    }
}

XSession::~XSession() { stop(); }

void XSession::stop() {
    kill_and_reap(wm_);
    kill_and_reap(xvfb_);
    if (had_display_) setenv("DISPLAY", old_display_.c_str(), 1);
    else unsetenv("DISPLAY");
}

}  // namespace corvane::test
