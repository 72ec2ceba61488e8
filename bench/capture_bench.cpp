// The whole capture_screenshot against a bare libjpeg-turbo encode of the same canvas and
// thumbnail, by two roads:
// - fake displays (BM_CaptureCommand): pixels already in memory, in the X server's BGRX layout,
//   so the figures hold the reduction, canvas, thumbnail, two JPEG encodes, three file writes
//   and Base64;
// - a real X server (BM_CaptureCommandX11): a private Xvfb whose root is painted with the same
//   content, captured through the program's own screen source (MIT-SHM), so the figures also
//   hold the listing of the displays, the server's copy of the screen into the shared-memory
//   segment and the reading of it. One 1920x1080 display,
//   and a 7680x1440 root split into three 2560x1440 RandR monitors standing in for three displays.
// Target: the command within 1.5x of the bare encodes it contains, on both roads and both sizes.
// The X11 road's figures are those of screenshots that find the segment kept from the one before
// (the first, which makes it, is the set-up's check): the program keeps it while screenshots come
// at least once in 20 minutes, since a fresh one costs a screenshot 0.3-5 s here.
// The bare encode is the same encode as the command's (the set-up checks that image.jpg is
// byte for byte what it gives).
// Counters: ratio (wall time, the target), cpu_ratio (CPU time of all threads of this process:
// what the command costs the machine; the X server's copy is not in it), command_ms and
// bare_encodes_ms (medians). The store flushes every file to disk; run with TMPDIR=/dev/shm to
// leave the disk's flush time out of the figures. On a busy machine run with
// --benchmark_repetitions and read the medians. Needs Xvfb on the PATH for the X11 road (no
// session needed: it starts its own servers).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>
#include <stdexcept>

#include "capture/capture.hpp"
#include "capture/fake_source.hpp"
#include "capture/jpeg.hpp"
#include "capture/screen_source.hpp"
#include "capture_testing.hpp"
#include "core/command_table.hpp"
#include "core/task_runtime.hpp"
#include "support/paths.hpp"
#include "support/xsession.hpp"

// Last: their macros (None, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

using namespace corvane::capture;

namespace {

// Screen-like content: flat panels, text-like stripes and a gradient, so the encoder does
// realistic work (pure noise or a flat colour would not). Held as an X server holds it: BGRX,
// each row padded a little as a shared-memory image may be.
std::vector<FakeDisplay> displays(int count, std::uint32_t w, std::uint32_t h) {
    std::vector<FakeDisplay> out;
    for (int i = 0; i < count; ++i) {
        FakeDisplay d;
        d.x = std::int32_t(i) * std::int32_t(w);
        d.y = 0;
        d.width = w;
        d.height = h;
        d.bgrx = true;
        d.bgrx_stride = std::size_t(w) * 4 + 64;
        d.pixels.resize(d.bgrx_stride * h);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* p = &d.pixels[std::size_t(y) * d.bgrx_stride + std::size_t(x) * 4 + 0];
                const bool panel = (x / 300 + y / 200 + i) % 3 == 0;
                const bool glyph = (y % 18) < 12 && ((x * 7 + y * 3) % 11) < 4 && (x / 40) % 5 != 0;
                p[2] = panel ? 240 : std::uint8_t(x * 255 / w);  // red
                p[1] = panel ? 240 : std::uint8_t(y * 255 / h);  // green
                p[0] = panel ? 245 : 128;                        // blue
                if (glyph) p[0] = p[1] = p[2] = 30;
                p[3] = 0;  // unused by the server
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

struct Setup {
    std::shared_ptr<const std::vector<FakeDisplay>> displays;
    Image canvas, thumb;  // what the command encodes, for the bare encoder
};

Setup make_setup(int count, std::uint32_t w, std::uint32_t h) {
    Setup s;
    s.displays = std::make_shared<const std::vector<FakeDisplay>>(displays(count, w, h));
    FakeScreenSource fake(s.displays);
    std::vector<Image> images = capture_all(fake);
    Canvas c = compose_canvas(images);
    s.canvas = std::move(c.image);
    s.thumb = std::move(c.thumb);
    return s;
}

// TurboJPEG as the command's encoder is set up: full-resolution chroma, and the accurate DCT
// (TurboJPEG's default for compressing is the fast one).
constexpr int kBareFlags = TJFLAG_ACCURATEDCT;

// Encodes and hands the bytes to `keep` before they are freed; answers their number.
template <class Keep>
std::size_t bare_encode(tjhandle tj, const Image& img, int quality, const Keep& keep) {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, img.pixels.data(), int(img.width), 0, int(img.height), TJPF_RGB, &buf, &size, TJSAMP_444,
                    quality, kBareFlags) != 0)
        throw std::runtime_error(tjGetErrorStr2(tj));
    keep(buf, size);
    tjFree(buf);
    return size;
}

std::size_t bare_encode(tjhandle tj, const Image& img, int quality) {
    return bare_encode(tj, img, quality, [](const unsigned char*, unsigned long) {});
}

struct Clock {
    double wall, cpu;  // seconds; cpu counts every thread of the process
    static Clock now() {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                double(t.tv_sec) + double(t.tv_nsec) * 1e-9};
    }
    Clock operator-(const Clock& o) const { return {wall - o.wall, cpu - o.cpu}; }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char kBlockId[] = "0123abcd-0000-4000-8000-000000000001";

// Each iteration runs the command and then the bare encodes of its canvas and thumbnail, so
// both see the same load on a shared machine; the ratios are medians of the per-iteration
// ratios. The benchmark's own time is that of the pair. Before the timing, one run checks that
// the command's image.jpg is exactly the bare encode of the canvas.
void measure(benchmark::State& state, const Setup& s, const ScreenSourceProvider& provider) {
    corvane::test::ScopedDataHome home;
    tjhandle tj = tjInitCompress();
    {
        capture_screenshot(kBlockId, "2026-12-16T10:00:00.000Z", provider);
        const std::vector<std::uint8_t> written = corvane::test::read_bytes(home.data() / "shots" / kBlockId / "image.jpg");
        std::vector<std::uint8_t> bare;
        bare_encode(tj, s.canvas, IMAGE_JPEG_QUALITY,
                    [&](const unsigned char* p, unsigned long n) { bare.assign(p, p + n); });
        if (written != bare) {
            tjDestroy(tj);
            state.SkipWithError("image.jpg is not the bare encode of the canvas: the two measure different work");
            return;
        }
    }
    std::vector<double> command, bare, ratio, cpu_ratio;
    for (auto _ : state) {
        const Clock t0 = Clock::now();
        benchmark::DoNotOptimize(capture_screenshot(kBlockId, "2026-12-16T10:00:00.000Z", provider));
        const Clock t1 = Clock::now();
        benchmark::DoNotOptimize(bare_encode(tj, s.canvas, IMAGE_JPEG_QUALITY));
        benchmark::DoNotOptimize(bare_encode(tj, s.thumb, THUMB_JPEG_QUALITY));
        const Clock t2 = Clock::now();
        const Clock c = t1 - t0, b = t2 - t1;
        command.push_back(c.wall);
        bare.push_back(b.wall);
        ratio.push_back(c.wall / b.wall);
        cpu_ratio.push_back(c.cpu / b.cpu);
    }
    tjDestroy(tj);
    state.counters["command_ms"] = median(command) * 1e3;
    state.counters["bare_encodes_ms"] = median(bare) * 1e3;
    state.counters["ratio"] = median(ratio);
    state.counters["cpu_ratio"] = median(cpu_ratio);
    state.SetLabel(std::to_string(s.canvas.width) + "x" + std::to_string(s.canvas.height) + " canvas");
}

void BM_CaptureCommand(benchmark::State& state) {
    const Setup s = make_setup(int(state.range(0)), std::uint32_t(state.range(1)), std::uint32_t(state.range(2)));
    measure(state, s, [&]() -> std::unique_ptr<ScreenSource> { return std::make_unique<FakeScreenSource>(s.displays); });
}

// Paints the displays' pixels on the root window of `dpy`, each at its place, and, for more
// than one, makes them the server's RandR monitors in place of the one it names itself.
void paint_and_split(Display* dpy, const std::vector<FakeDisplay>& ds) {
    const Window root = DefaultRootWindow(dpy);
    Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    for (const FakeDisplay& d : ds) {
        XImage* img = XCreateImage(dpy, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(const_cast<std::uint8_t*>(d.pixels.data())),
                                   d.width, d.height, 32, int(d.bgrx_stride));
        img->byte_order = LSBFirst;
        XPutImage(dpy, root, gc, img, 0, 0, *d.x, *d.y, d.width, d.height);
        img->data = nullptr;  // not ours to free
        XDestroyImage(img);
    }
    XFreeGC(dpy, gc);
    if (ds.size() > 1) {
        // The first monitor takes over the server's one output, so its own monitor goes.
        XRRScreenResources* res = XRRGetScreenResources(dpy, root);
        for (std::size_t i = 0; i < ds.size(); ++i) {
            XRRMonitorInfo* m = XRRAllocateMonitor(dpy, i == 0 && res && res->noutput > 0 ? 1 : 0);
            m->name = XInternAtom(dpy, ("bench-" + std::to_string(i)).c_str(), False);
            m->x = *ds[i].x;
            m->y = *ds[i].y;
            m->width = int(ds[i].width);
            m->height = int(ds[i].height);
            m->mwidth = int(ds[i].width) / 4;
            m->mheight = int(ds[i].height) / 4;
            if (m->noutput) m->outputs[0] = res->outputs[0];
            XRRSetMonitor(dpy, root, m);
            XRRFreeMonitors(m);
        }
        if (res) XRRFreeScreenResources(res);
    }
    XSync(dpy, False);
}

void BM_CaptureCommandX11(benchmark::State& state) {
    const int count = int(state.range(0));
    const std::uint32_t w = std::uint32_t(state.range(1)), h = std::uint32_t(state.range(2));
    const Setup s = make_setup(count, w, h);
    corvane::test::XSession x({int(w) * count, int(h), false});
    Display* painter = XOpenDisplay(nullptr);  // kept open while the command runs
    if (!painter) {
        state.SkipWithError("cannot open the private X server (is Xvfb installed?)");
        return;
    }
    paint_and_split(painter, *s.displays);
    const ScreenSourceProvider provider = screen_source_provider();
    if (provider()->list_displays().size() != std::size_t(count)) {
        XCloseDisplay(painter);
        state.SkipWithError("the X server does not name the monitors asked for");
        return;
    }
    measure(state, s, provider);
    XCloseDisplay(painter);
}

// How long a screenshot holds the main loop: the page's call arrives from the loop, goes through
// the command table as the bridge hands it over, and is answered on the loop; a 1 ms ticker on
// the loop notes the longest time between two of its turns from the call to the answer, and then,
// as the machine's own share, over as long again with nothing to do. A frame is 16.7 ms; held
// longer than ~20 ms the window skips frames and input waits.
// Counters: longest_hold_ms, longest_idle_gap_ms and answer_ms (medians).
void BM_MainLoopHeldByCaptureX11(benchmark::State& state) {
    const int count = int(state.range(0));
    const std::uint32_t w = std::uint32_t(state.range(1)), h = std::uint32_t(state.range(2));
    const std::shared_ptr<const std::vector<FakeDisplay>> ds =
        std::make_shared<const std::vector<FakeDisplay>>(displays(count, w, h));
    corvane::test::XSession x({int(w) * count, int(h), false});
    Display* painter = XOpenDisplay(nullptr);
    if (!painter) {
        state.SkipWithError("cannot open the private X server (is Xvfb installed?)");
        return;
    }
    paint_and_split(painter, *ds);
    corvane::test::ScopedDataHome home;
    corvane::TaskRuntime tasks(4);
    struct Call {
        GMainLoop* loop;
        corvane::TaskRuntime* tasks;
        gint64 asked = 0, answered = 0, last_turn = 0, longest = 0, idle_longest = 0;
        bool ok = false;
        void turn() {
            const gint64 now = g_get_monotonic_time();
            if (asked && !answered) longest = std::max(longest, now - last_turn);
            if (answered) idle_longest = std::max(idle_longest, now - last_turn);
            last_turn = now;
        }
    };
    std::vector<double> held, idle, answer;
    for (auto _ : state) {
        Call call{g_main_loop_new(nullptr, FALSE), &tasks};
        const guint ticker = g_timeout_add(1, [](gpointer c) -> gboolean {
            static_cast<Call*>(c)->turn();
            return G_SOURCE_CONTINUE;
        }, &call);
        g_timeout_add(20, [](gpointer c) -> gboolean {
            auto* call = static_cast<Call*>(c);
            call->turn();
            call->asked = call->last_turn;
            corvane::dispatch_command(
                "capture_screenshot", corvane::Json{{"blockId", kBlockId}, {"capturedAt", "2026-12-16T10:00:00.000Z"}},
                [call](const corvane::Answer& a) {
                    call->ok = a.ok;
                    // Back on the loop, as the bridge answers the page.
                    g_idle_add([](gpointer c) -> gboolean {
                        auto* call = static_cast<Call*>(c);
                        call->turn();
                        call->answered = call->last_turn;
                        g_timeout_add(guint((call->answered - call->asked) / 1000) + 1, [](gpointer c) -> gboolean {
                            g_main_loop_quit(static_cast<Call*>(c)->loop);
                            return G_SOURCE_REMOVE;
                        }, call);
                        return G_SOURCE_REMOVE;
                    }, call);
                },
                *call->tasks);
            return G_SOURCE_REMOVE;
        }, &call);
        g_main_loop_run(call.loop);
        g_source_remove(ticker);
        g_main_loop_unref(call.loop);
        if (!call.ok) {
            state.SkipWithError("the screenshot failed");
            break;
        }
        held.push_back(double(call.longest) / 1e3);
        idle.push_back(double(call.idle_longest) / 1e3);
        answer.push_back(double(call.answered - call.asked) / 1e3);
    }
    XCloseDisplay(painter);
    if (held.empty()) return;
    state.counters["longest_hold_ms"] = median(held);
    state.counters["longest_idle_gap_ms"] = median(idle);
    state.counters["answer_ms"] = median(answer);
}

void BM_BareEncodes(benchmark::State& state) {
    const Setup s = make_setup(int(state.range(0)), std::uint32_t(state.range(1)), std::uint32_t(state.range(2)));
    tjhandle tj = tjInitCompress();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare_encode(tj, s.canvas, IMAGE_JPEG_QUALITY));
        benchmark::DoNotOptimize(bare_encode(tj, s.thumb, THUMB_JPEG_QUALITY));
    }
    tjDestroy(tj);
    state.SetLabel(std::to_string(s.canvas.width) + "x" + std::to_string(s.canvas.height) + " canvas");
}

// The encoder of the command alone on the same canvas, to see what our settings cost.
void BM_OwnEncodes(benchmark::State& state) {
    const Setup s = make_setup(int(state.range(0)), std::uint32_t(state.range(1)), std::uint32_t(state.range(2)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(jpeg(s.canvas, IMAGE_JPEG_QUALITY));
        benchmark::DoNotOptimize(jpeg(s.thumb, THUMB_JPEG_QUALITY));
    }
}

#define DISPLAY_SETS ->Args({1, 1920, 1080})->Args({3, 2560, 1440})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_CaptureCommand) DISPLAY_SETS;
BENCHMARK(BM_CaptureCommandX11) DISPLAY_SETS;
BENCHMARK(BM_MainLoopHeldByCaptureX11) DISPLAY_SETS;
BENCHMARK(BM_BareEncodes) DISPLAY_SETS;
BENCHMARK(BM_OwnEncodes) DISPLAY_SETS;

}  // namespace

BENCHMARK_MAIN();
