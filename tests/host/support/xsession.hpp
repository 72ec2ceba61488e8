#pragma once
// A private X server (Xvfb) for one test, optionally with the openbox window manager, so that
// tests which make real input or depend on focus never share a display with another test.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace corvane::test {

class XSession {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        bool window_manager = true;  // start openbox
        bool tcp = false;            // also take connections over TCP (see tcp_display)
    };
    XSession();  // 1280x800, with openbox
    explicit XSession(Options opt);
    ~XSession();  // stops openbox and Xvfb, restores DISPLAY
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // ":N"; also exported as DISPLAY while the object lives.
    const std::string& display() const { return display_; }
    // The same server over TCP on the loopback ("127.0.0.1:N"), when started with `tcp`: a client
    // connected this way is one whose process the server can't tell.
    std::string tcp_display() const { return "127.0.0.1" + display_; }
    // The X server's process.
    pid_t server_pid() const { return xvfb_; }

private:
    void start(Options opt);
    void stop();
    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    std::string display_;
    std::string old_display_;
    bool had_display_ = false;
};

// Starts a program in the background with the given environment additions; returns its pid.
pid_t spawn(const std::string& command_line);
// Waits up to `ms` for the pid to end; answers its exit status, or -1 on timeout (then kills it).
int wait_exit(pid_t pid, int ms);
void kill_and_reap(pid_t pid);

// How long a test waits for what another process does (the X server, the window manager, a
// child program) before it calls that a failure: a bound for a fault, not a pace, so generous
// enough for a machine that is busy several times over.
inline constexpr int kPatienceMs = 60000;
inline constexpr std::chrono::milliseconds kPatience{kPatienceMs};

// Asks `done` every `every` until it holds (true), kPatience passes or `still_possible` says it
// never will (then false, unless `done` holds at the last ask).
bool wait_for(const std::function<bool()>& done, const std::function<bool()>& still_possible = {},
              std::chrono::milliseconds every = std::chrono::milliseconds(20));

// Whether a window manager that follows EWMH manages $DISPLAY: the check window it names on the
// root window is there and names itself.
bool window_manager_running();
// The window manager's _NET_ACTIVE_WINDOW on $DISPLAY (0 when none).
unsigned long active_window();
// Asks the window manager of $DISPLAY to activate `window`, again now and then, until its
// _NET_ACTIVE_WINDOW names it; false when it never does within kPatience.
bool activate_window(unsigned long window);

// Asks the window manager to close a window, as a title bar's close button or Alt+F4 would
// (_NET_CLOSE_WINDOW on $DISPLAY): the manager then sends the program its close request.
void request_window_close(unsigned long window);

}  // namespace corvane::test
