// The whole capture_screenshot (fake displays: the capture's conversion from the X server's BGRX
// pixels, reduction, canvas, thumbnail, two JPEG encodes, three file writes, Base64) against a
// bare libjpeg-turbo encode of the same canvas and thumbnail. Target: the command within 1.5x
// of the bare encodes it contains, for one 1920x1080 display and for three 2560x1440 ones.
// Counters: ratio (wall time, the target), cpu_ratio (CPU time of all threads: what the
// command costs the machine), command_ms and bare_encodes_ms (medians). The store flushes
// every file to disk; run with TMPDIR=/dev/shm to leave the disk's flush time out of the
// figures. On a busy machine run with --benchmark_repetitions and read the medians.
#include <benchmark/benchmark.h>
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
#include "support/paths.hpp"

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

std::size_t bare_encode(tjhandle tj, const Image& img, int quality) {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, img.pixels.data(), int(img.width), 0, int(img.height), TJPF_RGB, &buf, &size, TJSAMP_444,
                    quality, 0) != 0)
        throw std::runtime_error(tjGetErrorStr2(tj));
    tjFree(buf);
    return size;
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

// Each iteration runs the command and then the bare encodes of its canvas and thumbnail, so
// both see the same load on a shared machine; the ratios are medians of the per-iteration
// ratios. The benchmark's own time is that of the pair.
void BM_CaptureCommand(benchmark::State& state) {
    const Setup s = make_setup(int(state.range(0)), std::uint32_t(state.range(1)), std::uint32_t(state.range(2)));
    corvane::test::ScopedDataHome home;
    const ScreenSourceProvider provider = [&]() -> std::unique_ptr<ScreenSource> {
        return std::make_unique<FakeScreenSource>(s.displays);
    };
    tjhandle tj = tjInitCompress();
    std::vector<double> command, bare, ratio, cpu_ratio;
    for (auto _ : state) {
        const Clock t0 = Clock::now();
        benchmark::DoNotOptimize(capture_screenshot("0123abcd-0000-4000-8000-000000000001", "2026-12-16T10:00:00.000Z", provider));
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
BENCHMARK(BM_BareEncodes) DISPLAY_SETS;
BENCHMARK(BM_OwnEncodes) DISPLAY_SETS;

}  // namespace

BENCHMARK_MAIN();
