#include "platform/linux/raw_input_x11.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/x11_connection.hpp"

namespace corvane::linux_x11 {

namespace {

// Pairs the pointer motion the server delivers with the raw motion it made for it.
//
// The server makes raw motion for every move of a device: mice, touchpads, tablets and the
// absolute pointers of virtual machines, and the fake devices of XTest through which remote
// desktops and input tools move the pointer. It makes none when the pointer is set in place
// (XWarpPointer: xdotool's absolute moves, some tools that share one pointer between
// computers) or driven by a touch screen (touches come as raw touch events). Those moves are
// seen only as the pointer's motion events, and as these go to one window or grab only, they
// are read through the RECORD extension, which sees every one of them. Each motion event and
// the raw motion it came from carry the same server time: a motion event with the time of a
// raw motion is that raw motion's, and counted already; any other one is a move of its own.
// The two arrive on two connections, so either may come first: a motion event waits one more
// round of reading for its raw motion before it counts.
class MotionPairs {
public:
    // A motion event without raw motion: its time, and the buttons held (bit n for button n).
    struct Move {
        Time time;
        std::uint32_t held;
    };

    void raw_motion(Time t) {
        for (std::vector<Move>* list : {&waiting_, &fresh_}) {
            auto it = std::find_if(list->begin(), list->end(), [t](const Move& m) { return m.time == t; });
            if (it != list->end()) {
                list->erase(it);
                return;
            }
        }
        raws_.push_back(t);
        // Raw motion without a motion event (the pointer against the screen's edge) is let go
        // after a while.
        while (raws_.size() > kMaxRaws || static_cast<std::uint32_t>(t - raws_.front()) > kKeepMs) raws_.pop_front();
    }
    void motion_event(Move m) {
        auto it = std::find(raws_.begin(), raws_.end(), m.time);
        if (it != raws_.end()) raws_.erase(it);
        else fresh_.push_back(m);
    }
    // Ends a round of reading: answers the motion events that are moves of their own (those
    // that found no raw motion in two rounds).
    std::vector<Move> end_round() {
        std::vector<Move> moves;
        moves.swap(waiting_);
        waiting_.swap(fresh_);
        return moves;
    }
    bool waiting() const { return !waiting_.empty(); }

private:
    static constexpr std::size_t kMaxRaws = 4096;
    static constexpr std::uint32_t kKeepMs = 5000;
    std::deque<Time> raws_;
    std::vector<Move> fresh_;    // motion events of this round without a raw motion yet
    std::vector<Move> waiting_;  // those of the round before
};

// The pointer's motion events of every client, through RECORD: a context on the listener's
// connection, its data on a connection of its own. Empty when the server has no RECORD.
class MotionRecorder {
public:
    static std::unique_ptr<MotionRecorder> start(XConnection& control, MotionPairs& pairs) {
        Display* dpy = control.display();
        int major = 1, minor = 13;
        if (!XRecordQueryVersion(dpy, &major, &minor)) return nullptr;
        auto rec = std::unique_ptr<MotionRecorder>(new MotionRecorder(pairs));
        if (!*rec->data_) return nullptr;
        XRecordRange* range = XRecordAllocRange();
        if (!range) return nullptr;
        range->device_events.first = MotionNotify;
        range->device_events.last = MotionNotify;
        XRecordClientSpec clients = XRecordAllClients;
        const unsigned long errors_before = control.errors();
        rec->context_ = XRecordCreateContext(dpy, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(dpy, False);
        if (!rec->context_ || control.dead() || control.errors() != errors_before) return nullptr;
        if (!XRecordEnableContextAsync(rec->data_->display(), rec->context_, &MotionRecorder::on_data,
                                       reinterpret_cast<XPointer>(rec.get()))) {
            XRecordFreeContext(dpy, rec->context_);
            return nullptr;
        }
        return rec;
    }

    int fd() const { return ConnectionNumber(data_->display()); }
    bool dead() const { return data_->dead(); }
    // Hands every motion event that has arrived to the pairs; never waits.
    void read() {
        if (!data_->dead()) XRecordProcessReplies(data_->display());
    }

private:
    explicit MotionRecorder(MotionPairs& pairs) : pairs_(pairs), data_(std::make_unique<XConnection>()) {}

    static void on_data(XPointer self, XRecordInterceptData* d) {
        auto* rec = reinterpret_cast<MotionRecorder*>(self);
        if (d->category == XRecordFromServer && d->data_len * 4 >= sizeof(xEvent)) {
            const auto* ev = reinterpret_cast<const xEvent*>(d->data);
            if ((ev->u.u.type & 0x7f) == MotionNotify) {
                // The event's own button state (Button1Mask is bit 8): the presses and releases
                // around it may be read in another order.
                const std::uint32_t held = (static_cast<std::uint32_t>(ev->u.keyButtonPointer.state) >> 7) & 0xe;
                rec->pairs_.motion_event({ev->u.keyButtonPointer.time, held});
            }
        }
        XRecordFreeData(d);
    }

    MotionPairs& pairs_;
    std::unique_ptr<XConnection> data_;
    XRecordContext context_ = 0;
};

class RawInputListener {
public:
    RawInputListener(XConnection* conn, int xi_opcode, InputTally& tally)
        : conn_(conn), dpy_(conn->display()), xi_opcode_(xi_opcode), tally_(tally) {
        load_modifier_keys();
        recorder_ = MotionRecorder::start(*conn_, pairs_);
    }

    // Sleeps until input arrives, then reads it in batches: after each read the thread waits
    // out the rest of kBatch before it looks again, so a stream of pointer motion wakes it about
    // ten times a second instead of once per event. The server queues what arrives meanwhile
    // and every event is still counted, at most kBatch late (the page reads once a second).
    void run() {
        using clock = std::chrono::steady_clock;
        constexpr auto kBatch = std::chrono::milliseconds(100);
        clock::time_point last_read{};
        while (!conn_->dead()) {
            while (!conn_->dead() && XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            if (conn_->dead()) break;
            if (recorder_) {
                recorder_->read();
                for (const MotionPairs::Move& m : pairs_.end_round()) tally_.move_holding(m.held);
                if (recorder_->dead()) recorder_.reset();
            }
            last_read = clock::now();
            pollfd p[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {recorder_ ? recorder_->fd() : -1, POLLIN, 0}};
            // A motion event still waiting for its raw motion is settled after one more batch.
            const int timeout = pairs_.waiting() ? static_cast<int>(kBatch.count()) : -1;
            if (poll(p, 2, timeout) < 0 && errno != EINTR) break;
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
                pairs_.raw_motion(raw->time);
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
    MotionPairs pairs_;
    std::unique_ptr<MotionRecorder> recorder_;  // null without RECORD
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
