#include "platform/linux/raw_input_x11.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/x11_connection.hpp"

namespace corvane::linux_x11 {

namespace {

class RawInputListener {
public:
    RawInputListener(XConnection* conn, int xi_opcode, InputTally& tally)
        : conn_(conn), dpy_(conn->display()), xi_opcode_(xi_opcode), tally_(tally) {
        load_modifier_keys();
    }

    // Sleeps until input arrives, then reads it in batches: after each read the thread waits
    // out the rest of kBatch before it looks again, so a stream of pointer motion wakes it about
    // ten times a second instead of once per event. The server queues what arrives meanwhile
    // and every event is still counted, at most kBatch late (the page reads once a second).
    void run() {
        using clock = std::chrono::steady_clock;
        constexpr auto kBatch = std::chrono::milliseconds(100);
        const int fd = ConnectionNumber(dpy_);
        clock::time_point last_read{};
        while (!conn_->dead()) {
            while (!conn_->dead() && XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            if (conn_->dead()) break;
            last_read = clock::now();
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
            const auto next = last_read + kBatch;
            if (clock::now() < next) std::this_thread::sleep_until(next);
        }
        // The server is gone: the counts keep their last values.
    }

private:
    // A key counts unless it changes modifiers only: keys bound in the server's modifier map
    // (Shift, Lock, Control, Mod1-Mod5) and keys whose base symbol is a modifier symbol.
    void load_modifier_keys() {
        modifier_.assign(256, false);
        if (XModifierKeymap* map = XGetModifierMapping(dpy_)) {
            for (int i = 0; i < 8 * map->max_keypermod; ++i) {
                KeyCode kc = map->modifiermap[i];
                if (kc) modifier_[kc] = true;
            }
            XFreeModifiermap(map);
        }
        int min_kc = 0, max_kc = 0;
        XDisplayKeycodes(dpy_, &min_kc, &max_kc);
        if (min_kc <= 0 || max_kc < min_kc || max_kc > 255) return;
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
        if (!syms) return;
        for (int kc = min_kc; kc <= max_kc; ++kc) {
            KeySym base = syms[(kc - min_kc) * per];
            if (base != NoSymbol && IsModifierKey(base)) modifier_[kc] = true;
        }
        XFree(syms);
    }

    // The valuators of a device that carry smooth scrolling (cached; the cache is dropped
    // whenever devices are added, removed or change). A failed query (a device that has just
    // gone) leaves the list empty.
    const std::vector<int>& scroll_valuators(int device) {
        auto it = scroll_.find(device);
        if (it != scroll_.end()) return it->second;
        std::vector<int> axes;
        int n = 0;
        if (XIDeviceInfo* info = XIQueryDevice(dpy_, device, &n)) {
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < info[i].num_classes; ++c)
                    if (info[i].classes[c]->type == XIScrollClass)
                        axes.push_back(reinterpret_cast<XIScrollClassInfo*>(info[i].classes[c])->number);
            XIFreeDeviceInfo(info);
        }
        return scroll_.emplace(device, std::move(axes)).first->second;
    }

    static bool valuator_set(const XIValuatorState& v, int n) {
        return n >= 0 && n / 8 < v.mask_len && XIMaskIsSet(v.mask, n);
    }

    void handle(XEvent& ev) {
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            if (ev.xmapping.request != MappingPointer) load_modifier_keys();
            return;
        }
        if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return;
        if (!XGetEventData(dpy_, &ev.xcookie)) return;
        switch (ev.xcookie.evtype) {
            case XI_HierarchyChanged:
            case XI_DeviceChanged:
                scroll_.clear();
                break;
            case XI_RawKeyPress: {
                auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                if (!(raw->flags & XIKeyRepeat)) {
                    const int kc = raw->detail;
                    tally_.key_press(kc >= 0 && kc < 256 && modifier_[kc]);
                }
                break;
            }
            case XI_RawButtonPress:
            case XI_RawButtonRelease: {
                auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                // A press the server made up from a scroll motion is counted as that motion.
                if (raw->flags & XIPointerEmulated) break;
                if (ev.xcookie.evtype == XI_RawButtonPress) tally_.button_press(raw->detail);
                else tally_.button_release(raw->detail);
                break;
            }
            case XI_RawMotion: {
                auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                if (raw->flags & XIPointerEmulated) break;
                const bool moves = valuator_set(raw->valuators, 0) || valuator_set(raw->valuators, 1);
                bool scrolls = false;
                for (int axis : scroll_valuators(raw->sourceid))
                    if (valuator_set(raw->valuators, axis)) scrolls = true;
                tally_.motion(moves, scrolls);
                break;
            }
            default:
                break;
        }
        XFreeEventData(dpy_, &ev.xcookie);
    }

    XConnection* conn_;
    Display* dpy_;
    int xi_opcode_;
    InputTally& tally_;
    std::vector<bool> modifier_;
    std::unordered_map<int, std::vector<int>> scroll_;
};

}  // namespace

bool start_raw_input_listener(InputTally& tally) {
    // The connection and the listener live as long as the process.
    auto* conn = new XConnection();
    Display* dpy = conn->display();
    int opcode = 0, first_event = 0, first_error = 0;
    int major = 2, minor = 2;
    if (!*conn || !XQueryExtension(dpy, "XInputExtension", &opcode, &first_event, &first_error) ||
        XIQueryVersion(dpy, &major, &minor) != Success || major < 2) {
        delete conn;
        return false;
    }

    unsigned char master_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(master_bits, XI_RawKeyPress);
    XISetMask(master_bits, XI_RawButtonPress);
    XISetMask(master_bits, XI_RawButtonRelease);
    XISetMask(master_bits, XI_RawMotion);
    XISetMask(master_bits, XI_DeviceChanged);
    unsigned char all_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(all_bits, XI_HierarchyChanged);
    XIEventMask masks[2] = {
        {XIAllMasterDevices, sizeof master_bits, master_bits},
        {XIAllDevices, sizeof all_bits, all_bits},
    };
    const unsigned long errors_before = conn->errors();
    XISelectEvents(dpy, DefaultRootWindow(dpy), masks, 2);
    XSync(dpy, False);
    if (conn->dead() || conn->errors() != errors_before) {
        delete conn;
        return false;
    }

    auto* listener = new RawInputListener(conn, opcode, tally);
    try {
        std::thread t([listener] { listener->run(); });
        pthread_setname_np(t.native_handle(), "input-listener");
        t.detach();
    } catch (const std::system_error&) {
        delete listener;
        delete conn;
        return false;
    }
    return true;
}

}  // namespace corvane::linux_x11
