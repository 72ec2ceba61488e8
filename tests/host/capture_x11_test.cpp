// Real captures from a private X server: a known pattern drawn on the root window must come
// back in the right place and colour, through shared memory, through the plain request, and
// through the command as the program runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <memory>
#include <optional>
#include <thread>
#include <filesystem>
#include <unistd.h>

#include "capture/capture.hpp"
#include "capture/x11_source.hpp"
#include "capture_testing.hpp"
#include "support/paths.hpp"
#include "support/xsession.hpp"

// Last: their macros (None, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace fs = std::filesystem;
using namespace corvane::capture;
using corvane::test::decode_jpeg_file;

namespace {

struct Patch {
    int x, y, w, h;
    std::uint8_t r, g, b;
};
const Patch kPatches[] = {
    {100, 80, 300, 200, 230, 30, 30},
    {700, 400, 240, 160, 20, 40, 220},
    {1200, 700, 80, 100, 250, 250, 0},  // near the bottom-right corner
    {800, 100, 100, 100, 40, 200, 60},
};

// Paints the root window dark grey with the patches on it, and keeps the connection open so
// the server keeps the drawing (no window manager, nothing covers the root).
class Painter {
public:
    Painter() {
        // The server may still be resetting after the session's readiness probe disconnected.
        corvane::test::wait_for([&] { return (dpy_ = XOpenDisplay(nullptr)) != nullptr; });
        if (!dpy_) throw std::runtime_error("cannot open the test's X display");
        Window root = DefaultRootWindow(dpy_);
        GC gc = XCreateGC(dpy_, root, 0, nullptr);
        XSetForeground(dpy_, gc, pixel(60, 60, 60));
        XFillRectangle(dpy_, root, gc, 0, 0, 1280, 800);
        for (const Patch& p : kPatches) {
            XSetForeground(dpy_, gc, pixel(p.r, p.g, p.b));
            XFillRectangle(dpy_, root, gc, p.x, p.y, unsigned(p.w), unsigned(p.h));
        }
        XFreeGC(dpy_, gc);
        XSync(dpy_, False);
    }
    ~Painter() { XCloseDisplay(dpy_); }

private:
    unsigned long pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        XColor c{};
        c.red = std::uint16_t(r * 257);
        c.green = std::uint16_t(g * 257);
        c.blue = std::uint16_t(b * 257);
        XAllocColor(dpy_, DefaultColormap(dpy_, DefaultScreen(dpy_)), &c);
        return c.pixel;
    }
    Display* dpy_ = nullptr;
};

void expect_pattern(const std::uint8_t* (*at)(const void*, int, int), const void* img, int tolerance) {
    for (const Patch& p : kPatches) {
        for (auto [x, y] : {std::pair{p.x + 4, p.y + 4}, std::pair{p.x + p.w / 2, p.y + p.h / 2},
                            std::pair{p.x + p.w - 5, p.y + p.h - 5}}) {
            const std::uint8_t* px = at(img, x, y);
            EXPECT_NEAR(px[0], p.r, tolerance) << x << "," << y;
            EXPECT_NEAR(px[1], p.g, tolerance) << x << "," << y;
            EXPECT_NEAR(px[2], p.b, tolerance) << x << "," << y;
        }
        const std::uint8_t* out = at(img, p.x - 6, p.y - 6);  // just outside: background
        EXPECT_NEAR(out[0], 60, tolerance);
        EXPECT_NEAR(out[2], 60, tolerance);
    }
}

// A capture as an RGBA image of its own, whether it came in place or converted.
Image rgba_of(const Capture& c) {
    Image img;
    img.width = c.width;
    img.height = c.height;
    img.pixels = c.pixels;
    img.bgrx = c.bgrx;
    img.bgrx_stride = c.bgrx_stride;
    own_pixels(img);
    return img;
}

}  // namespace

TEST(X11Capture, SharedMemoryAndPlainRequestSeeTheDrawnPattern) {
    corvane::test::XSession x({1280, 800, false});
    Painter painter;
    X11ScreenSource source;
    const auto displays = source.list_displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].x, 0);
    EXPECT_EQ(displays[0].y, 0);

    // Through shared memory the pixels stay in place, in the server's layout, in one segment
    // that every capture of the source reuses.
    auto shm = source.capture(0);
    ASSERT_TRUE(shm.has_value());
    EXPECT_TRUE(source.last_capture_used_shm());
    EXPECT_EQ(shm->width, 1280u);
    EXPECT_EQ(shm->height, 800u);
    ASSERT_NE(shm->bgrx, nullptr);
    EXPECT_GE(shm->bgrx_stride, 1280u * 4u);
    const Image in_place = rgba_of(*shm);
    ASSERT_EQ(in_place.pixels.size(), 1280u * 800u * 4u);
    auto rgba_at = [](const void* img, int x, int y) -> const std::uint8_t* {
        return static_cast<const Image*>(img)->row(std::uint32_t(y)) + std::size_t(x) * 4;
    };
    expect_pattern(rgba_at, &in_place, 0);  // exact: no encoding yet
    for (std::size_t i = 3; i < in_place.pixels.size(); i += 4) ASSERT_EQ(in_place.pixels[i], 255) << "alpha at " << i / 4;
    auto again = source.capture(0);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bgrx, shm->bgrx) << "a new segment for every capture";

    source.set_use_shm(false);
    auto plain = source.capture(0);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(source.last_capture_used_shm());
    EXPECT_EQ(plain->bgrx, nullptr);
    EXPECT_EQ(plain->pixels, in_place.pixels);

    EXPECT_FALSE(source.capture(1).has_value());  // no such display
}

TEST(X11Capture, CommandWritesTheScreenAsJpeg) {
    corvane::test::XSession x({1280, 800, false});
    corvane::test::ScopedDataHome home;
    Painter painter;
    const std::string id = "00000000-1111-2222-3333-444444444444";
    const std::string answer = capture_screenshot(id, "2026-12-16T10:00:00.000Z", screen_source_provider());
    EXPECT_EQ(answer.rfind("data:image/jpeg;base64,", 0), 0u);
    const auto image = decode_jpeg_file(home.data() / "shots" / id / "image.jpg");
    ASSERT_EQ(image.width, 1280);
    ASSERT_EQ(image.height, 800);
    auto rgb_at = [](const void* d, int x, int y) { return static_cast<const corvane::test::Decoded*>(d)->at(x, y); };
    expect_pattern(rgb_at, &image, 4);
    const auto thumb = decode_jpeg_file(home.data() / "shots" / id / "thumb.jpg");
    EXPECT_EQ(thumb.width, 480);
    EXPECT_EQ(thumb.height, 300);
}

TEST(X11Capture, HostctlCapturesAndReportsAMissingServer) {
    corvane::test::XSession x({1280, 800, false});
    corvane::test::ScopedDataHome home;
    Painter painter;
    const std::string id = "abcdef00-1111-2222-3333-444444444444";
    std::string out;
    const std::string exe = corvane::test::hostctl_exe().string();
    const std::string args = "'{\"blockId\":\"" + id + "\",\"capturedAt\":\"2026-12-16T10:00:00.000Z\"}'";
    ASSERT_EQ(corvane::test::run_capture(exe + " capture_screenshot " + args + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out.rfind("\"data:image/jpeg;base64,", 0), 0u) << out;
    EXPECT_TRUE(fs::exists(home.data() / "shots" / id / "meta.json"));

    // No X server at that address: the source's own error, nothing written.
    const std::string id2 = "abcdef00-1111-2222-3333-555555555555";
    const std::string args2 = "'{\"blockId\":\"" + id2 + "\",\"capturedAt\":\"x\"}'";
    EXPECT_EQ(corvane::test::run_capture("DISPLAY=:31999 " + exe + " capture_screenshot " + args2 + " 2>&1", &out), 1);
    EXPECT_NE(out.find("cannot open the X display"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(home.data() / "shots" / id2));
}

TEST(X11Capture, EveryRandrMonitorIsCapturedAtItsOwnPlace) {
    corvane::test::XSession x({1280, 800, false});
    Painter painter;
    X11ScreenSource whole;
    ASSERT_EQ(whole.list_displays().size(), 1u);
    const std::optional<Capture> captured = whole.capture(0);
    ASSERT_TRUE(captured.has_value());
    const Image screen = rgba_of(*captured);
    ASSERT_EQ(screen.width, 1280u);

    // Two more monitors on the one screen, beside the server's own 1280x800 one: the upper
    // right and the lower left quarter; and one that lies wholly off the screen, which can't be
    // read and is skipped.
    {
        Display* dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
        const struct { const char* name; int x, y; } added[] = {{"upper-right", 640, 0}, {"lower-left", 0, 400}, {"off-screen", 1400, 0}};
        for (const auto& a : added) {
            m->name = XInternAtom(dpy, a.name, False);
            m->x = a.x;
            m->y = a.y;
            m->width = 640;
            m->height = 400;
            m->mwidth = 170;
            m->mheight = 106;
            XRRSetMonitor(dpy, DefaultRootWindow(dpy), m);
        }
        XRRFreeMonitors(m);
        XSync(dpy, False);
        XCloseDisplay(dpy);
    }

    X11ScreenSource source;
    ASSERT_EQ(source.list_displays().size(), 4u);
    std::vector<Image> images = capture_all(source);  // ordered (0,0), (0,400), (640,0)
    ASSERT_EQ(images.size(), 3u);
    // Each has its own part of the source's segment, all in place at once.
    for (const Image& img : images) EXPECT_NE(img.bgrx, nullptr);
    for (Image& img : images) own_pixels(img);
    const struct { std::uint32_t w, h, x, y; } expected[] = {{1280, 800, 0, 0}, {640, 400, 0, 400}, {640, 400, 640, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(images[i].width, expected[i].w);
        ASSERT_EQ(images[i].height, expected[i].h);
        for (std::uint32_t y = 0; y < expected[i].h; ++y) {
            const std::uint8_t* want = screen.row(expected[i].y + y) + std::size_t(expected[i].x) * 4;
            ASSERT_EQ(0, std::memcmp(images[i].row(y), want, std::size_t(expected[i].w) * 4)) << "row " << y;
        }
    }
}

TEST(X11Capture, AServerThatGoesAwayEndsTheCaptureNotTheProcess) {
    auto x = std::make_unique<corvane::test::XSession>(corvane::test::XSession::Options{640, 480, false});
    X11ScreenSource source;
    ASSERT_EQ(source.list_displays().size(), 1u);
    ASSERT_TRUE(source.capture(0).has_value());
    x.reset();  // the server ends under the open connection
    EXPECT_FALSE(source.capture(0).has_value());
    EXPECT_THROW(source.list_displays(), ScreenSourceError);
}

namespace {

// The System V shared-memory segments a process has mapped (its "/SYSV..." lines in maps).
int sysv_mappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/SYSV") != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST(X11Capture, TheCommandsSourceKeepsItsSegmentForTheNextScreenshotOnlyAndFollowsTheServer) {
    using Options = corvane::test::XSession::Options;
    std::optional<corvane::test::XSession> x;
    x.emplace(Options{640, 480, false});
    corvane::test::ScopedDataHome home;
    const pid_t self = ::getpid();
    const std::uint8_t* first = nullptr;
    {
        std::unique_ptr<ScreenSource> lent = kept_x11_source();
        ASSERT_EQ(lent->list_displays().size(), 1u);
        const std::optional<Capture> c = lent->capture(0);
        ASSERT_TRUE(c.has_value());
        ASSERT_NE(c->bgrx, nullptr);
        first = c->bgrx;
        // While the capture has it, the segment is mapped here and in the server.
        EXPECT_EQ(sysv_mappings(self), 1);
        EXPECT_EQ(sysv_mappings(x->server_pid()), 1);
        // While it is lent out, another capture gets a source of its own.
        std::unique_ptr<ScreenSource> other = kept_x11_source();
        ASSERT_EQ(other->list_displays().size(), 1u);
        const std::optional<Capture> d = other->capture(0);
        ASSERT_TRUE(d.has_value());
        EXPECT_NE(d->bgrx, c->bgrx);
    }
    // The source of its own took its segment along; the kept one stays for the next screenshot.
    EXPECT_EQ(sysv_mappings(self), 1);
    EXPECT_EQ(sysv_mappings(x->server_pid()), 1);
    for (const char* id : {"00000000-1111-2222-3333-000000000001", "00000000-1111-2222-3333-000000000002"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(capture_screenshot(id, "2026-12-16T10:00:00.000Z", screen_source_provider()).rfind("data:image/jpeg;base64,", 0), 0u);
        EXPECT_EQ(decode_jpeg_file(home.data() / "shots" / id / "image.jpg").width, 640);
        EXPECT_EQ(sysv_mappings(self), 1);
        EXPECT_EQ(sysv_mappings(x->server_pid()), 1);
    }
    {
        std::unique_ptr<ScreenSource> lent = kept_x11_source();
        ASSERT_EQ(lent->list_displays().size(), 1u);
        const std::optional<Capture> c = lent->capture(0);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->bgrx, first) << "a new segment for a screenshot that came within the hold";
    }
    // No screenshot for the hold: the segment goes, here and in the server.
    set_kept_segment_hold(std::chrono::milliseconds(0));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((sysv_mappings(self) || sysv_mappings(x->server_pid())) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sysv_mappings(self), 0) << "the segment outlived its hold";
    EXPECT_EQ(sysv_mappings(x->server_pid()), 0) << "the server still holds the segment";
    set_kept_segment_hold(kKeptSegmentHold);
    // Another server starts (under another name while the first still runs) and the first ends:
    // the next capture reaches the new one, and the old connection is let go without ending
    // the process.
    std::optional<corvane::test::XSession> y;
    y.emplace(Options{800, 600, false});
    const std::string second = y->display();
    x.reset();
    ::setenv("DISPLAY", second.c_str(), 1);  // the first's end put back the display before it
    {
        std::unique_ptr<ScreenSource> next = kept_x11_source();
        ASSERT_EQ(next->list_displays().size(), 1u);
        const std::optional<Capture> c = next->capture(0);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->width, 800u);
        EXPECT_EQ(c->height, 600u);
    }
    EXPECT_EQ(sysv_mappings(self), 1) << "the gone server's segment is still mapped, or none is kept";
}
