// The whole capture_screenshot (fake displays: capture copy, reduction, canvas, thumbnail, two
// JPEG encodes, three file writes, Base64) against a bare libjpeg-turbo encode of the same
// canvas and thumbnail. Target: the command within 1.5x of the bare encodes it contains; each
// command benchmark reports both times and their ratio. The store flushes every file to disk;
// run with TMPDIR=/dev/shm to leave the disk's flush time out of the figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <turbojpeg.h>

#include <chrono>
#include <stdexcept>

#include "capture/capture.hpp"
#include "capture/fake_source.hpp"
#include "capture/jpeg.hpp"
#include "support/paths.hpp"

using namespace corvane::capture;

namespace {

// Screen-like content: flat panels, text-like stripes and a gradient, so the encoder does
// realistic work (pure noise or a flat colour would not).
std::vector<FakeDisplay> displays(int count, std::uint32_t w, std::uint32_t h) {
    std::vector<FakeDisplay> out;
    for (int i = 0; i < count; ++i) {
        FakeDisplay d;
        d.x = std::int32_t(i) * std::int32_t(w);
        d.y = 0;
        d.width = w;
        d.height = h;
        d.pixels.resize(std::size_t(w) * h * 4);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* p = &d.pixels[(std::size_t(y) * w + x) * 4];
                const bool panel = (x / 300 + y / 200 + i) % 3 == 0;
                const bool glyph = (y % 18) < 12 && ((x * 7 + y * 3) % 11) < 4 && (x / 40) % 5 != 0;
                p[0] = panel ? 240 : std::uint8_t(x * 255 / w);
                p[1] = panel ? 240 : std::uint8_t(y * 255 / h);
                p[2] = panel ? 245 : 128;
                if (glyph) p[0] = p[1] = p[2] = 30;
                p[3] = 255;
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
    s.canvas = compose_canvas(images);
    s.thumb = resize_triangle(s.canvas, THUMB_WIDTH, thumb_height(s.canvas));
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

double bare_seconds(const Setup& s, int reps) {
    tjhandle tj = tjInitCompress();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
        benchmark::DoNotOptimize(bare_encode(tj, s.canvas, IMAGE_JPEG_QUALITY));
        benchmark::DoNotOptimize(bare_encode(tj, s.thumb, THUMB_JPEG_QUALITY));
    }
    const auto t1 = std::chrono::steady_clock::now();
    tjDestroy(tj);
    return std::chrono::duration<double>(t1 - t0).count() / reps;
}

void BM_CaptureCommand(benchmark::State& state) {
    const Setup s = make_setup(int(state.range(0)), std::uint32_t(state.range(1)), std::uint32_t(state.range(2)));
    corvane::test::ScopedDataHome home;
    const ScreenSourceProvider provider = [&]() -> std::unique_ptr<ScreenSource> {
        return std::make_unique<FakeScreenSource>(s.displays);
    };
    double command_total = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(capture_screenshot("0123abcd-0000-4000-8000-000000000001", "2026-12-16T10:00:00.000Z", provider));
        command_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
    }
    const double command = command_total / double(n);
    const double bare = bare_seconds(s, int(std::max<std::int64_t>(n, 5)));
    state.counters["command_ms"] = command * 1e3;
    state.counters["bare_encodes_ms"] = bare * 1e3;
    state.counters["ratio"] = command / bare;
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
