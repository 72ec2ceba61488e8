#include "platform/linux/x11_connection.hpp"

#include <mutex>
#include <unordered_map>

// Last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace corvane::linux_x11 {

// Maps each open display to its connection object, so that the per-display hooks below can
// find their counters.
struct XConnectionHooks {
    // Never destroyed: the listener thread may still use them while the process exits.
    static std::mutex& mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    static std::unordered_map<Display*, XConnection*>& owners() {
        static auto* map = new std::unordered_map<Display*, XConnection*>;
        return *map;
    }
    static XConnection* owner(Display* d) {
        std::lock_guard<std::mutex> lock(mutex());
        auto it = owners().find(d);
        return it == owners().end() ? nullptr : it->second;
    }
    // Claims the display's protocol errors: a nonzero return keeps Xlib from calling the
    // process-wide handler, and the request that failed reports failure to its caller. Xlib asks
    // this hook only about errors that arrive while it waits for a reply, so every request that
    // can fail here is one with a reply, or is followed by XSync.
    static int on_error(Display* d, xError*, XExtCodes*, int* ret_code) {
        if (XConnection* c = owner(d)) ++c->errors_;
        *ret_code = 0;
        return 1;
    }
    static void on_io_exit(Display*, void* user) { static_cast<XConnection*>(user)->dead_.store(true); }

    // Xlib's own handler for a lost connection ends the process before the per-display exit
    // handler runs. This one returns for our connections and passes every other display on to
    // the handler it replaced (the window toolkit's, or Xlib's).
    static XIOErrorHandler& previous() {
        static XIOErrorHandler p = nullptr;
        return p;
    }
    static int on_io_error(Display* d) {
        if (XConnection* c = owner(d)) {
            c->dead_.store(true);
            return 0;
        }
        return previous() ? previous()(d) : 0;
    }
    static void install_io_error_handler() {
        static std::once_flag once;
        std::call_once(once, [] { previous() = XSetIOErrorHandler(&on_io_error); });
    }
};

XConnection::XConnection(const char* display_name) {
    XConnectionHooks::install_io_error_handler();
    dpy_ = XOpenDisplay(display_name);
    if (!dpy_) return;
    {
        std::lock_guard<std::mutex> lock(XConnectionHooks::mutex());
        XConnectionHooks::owners()[dpy_] = this;
    }
    XSetIOErrorExitHandler(dpy_, &XConnectionHooks::on_io_exit, this);
    if (XExtCodes* codes = XAddExtension(dpy_)) XESetError(dpy_, codes->extension, &XConnectionHooks::on_error);
}

XConnection::~XConnection() {
    if (!dpy_) return;
    // Closing a lost connection would report the loss once more; leave it. A server that went
    // away unnoticed is noticed here: the handlers still know the connection as ours meanwhile.
    if (!dead()) XCloseDisplay(dpy_);
    std::lock_guard<std::mutex> lock(XConnectionHooks::mutex());
    // Another connection opened meanwhile may have been given the same address.
    auto it = XConnectionHooks::owners().find(dpy_);
    if (it != XConnectionHooks::owners().end() && it->second == this) XConnectionHooks::owners().erase(it);
}

}  // namespace corvane::linux_x11
