#pragma once
// A private Xlib connection that never ends the process: X protocol errors on it are counted
// instead of going to the process-wide error handler (which the window toolkit owns), and a
// lost connection marks it dead instead of calling exit(). Errors are caught while Xlib waits
// for a reply: follow a request without a reply that may fail with XSync.
#include <X11/Xlib.h>

#include <atomic>

namespace corvane::linux_x11 {

class XConnection {
public:
    // Opens $DISPLAY (or the named display); display() is null when that fails.
    explicit XConnection(const char* display_name = nullptr);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* display() const { return dpy_; }
    explicit operator bool() const { return dpy_ && !dead(); }

    // True once the server connection is lost; the display must then not be used again.
    bool dead() const { return dead_.load(); }
    // Protocol errors seen on this connection so far.
    unsigned long errors() const { return errors_; }

private:
    Display* dpy_ = nullptr;
    std::atomic<bool> dead_{false};
    unsigned long errors_ = 0;

    friend struct XConnectionHooks;
};

}  // namespace corvane::linux_x11
