// capture_screenshot end to end on fake displays: ordering, skipped displays, canvas and
// thumbnail sizes, the fill, the files in the block's folder and the data-URL answer, and the
// command run beside its caller.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "capture/capture.hpp"
#include "capture/fake_source.hpp"
#include "capture/jpeg.hpp"
#include "capture_testing.hpp"
#include "core/command_table.hpp"
#include "core/task_runtime.hpp"
#include "store/shot_store.hpp"
#include "support/paths.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::capture;
using corvane::test::decode_jpeg_file;
using corvane::test::read_bytes;

namespace {

const std::string kId = "0a1b2c3d-0000-4000-8000-00000000abcd";
const std::string kAt = "2026-12-16T09:30:00.123Z";

FakeDisplay display(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                    std::array<std::uint8_t, 4> colour = {0, 0, 0, 255}) {
    FakeDisplay d;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.colour = colour;
    return d;
}

// Passes calls on to a fake the test keeps, so what was captured can be checked afterwards.
struct Borrowed : ScreenSource {
    explicit Borrowed(FakeScreenSource& f) : fake(f) {}
    std::vector<DisplayInfo> list_displays() override { return fake.list_displays(); }
    std::optional<Capture> capture(std::size_t i) override { return fake.capture(i); }
    FakeScreenSource& fake;
};

struct Outcome {
    bool ok = false;
    std::string text;  // the answer or the error
};

class CaptureCommand : public ::testing::Test {
protected:
    Outcome run(FakeScreenSource& fake, const std::string& id = kId, const std::string& at = kAt) {
        ScreenSourceProvider provider = [&]() -> std::unique_ptr<ScreenSource> {
            ++providers_asked;
            return std::make_unique<Borrowed>(fake);
        };
        try {
            return {true, capture::capture_screenshot(id, at, provider)};
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    }
    Outcome run(std::vector<FakeDisplay> displays) {
        FakeScreenSource fake(std::move(displays));
        return run(fake);
    }
    fs::path shots() const { return home.data() / "shots"; }
    fs::path folder(const std::string& id = kId) const { return shots() / id; }

    corvane::test::ScopedDataHome home;
    int providers_asked = 0;
};

// Colour at (x, y) of the written image, within JPEG's small error on flat areas.
::testing::AssertionResult colour_near(const corvane::test::Decoded& d, int x, int y, std::array<int, 3> want) {
    const std::uint8_t* p = d.at(x, y);
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(p[c]) - want[c]) > 4)
            return ::testing::AssertionFailure() << "(" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1])
                                                 << "," << int(p[2]) << " not " << want[0] << "," << want[1] << ","
                                                 << want[2];
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(CaptureCommand, CanvasAndThumbnailSizes) {
    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> displays;
        int w, h, tw, th;
    } cases[] = {
        {{{2880, 1800}}, 1920, 1200, 480, 300},
        {{{3024, 1964}}, 1920, 1247, 480, 312},
        {{{1920, 1080}}, 1920, 1080, 480, 270},
        {{{1921, 1080}}, 1920, 1079, 480, 270},
        {{{1920, 1080}, {1280, 1024}}, 3200, 1080, 480, 162},
        {{{2560, 1440}, {2560, 1440}, {2560, 1440}}, 5760, 1080, 480, 90},
        {{{3840, 5}}, 1920, 3, 480, 1},
        {{{960, 5}}, 960, 5, 480, 3},
        {{{320, 200}}, 320, 200, 480, 300},  // the thumbnail is enlarged
    };
    for (const Case& c : cases) {
        std::vector<FakeDisplay> ds;
        std::int32_t x = 0;
        for (auto [w, h] : c.displays) {
            ds.push_back(display(x, 0, w, h, {90, 160, 30, 255}));
            x += std::int32_t(w);
        }
        const std::string trace = std::to_string(c.w) + "x" + std::to_string(c.h);
        SCOPED_TRACE(trace);
        Outcome o = run(ds);
        ASSERT_TRUE(o.ok) << o.text;
        auto image = decode_jpeg_file(folder() / "image.jpg");
        auto thumb = decode_jpeg_file(folder() / "thumb.jpg");
        EXPECT_EQ(image.width, c.w);
        EXPECT_EQ(image.height, c.h);
        EXPECT_EQ(thumb.width, c.tw);
        EXPECT_EQ(thumb.height, c.th);
        EXPECT_EQ(image.subsamp, TJSAMP_444);
        EXPECT_EQ(thumb.subsamp, TJSAMP_444);
        EXPECT_TRUE(colour_near(image, c.w / 2, c.h / 2, {90, 160, 30}));
        EXPECT_TRUE(colour_near(thumb, c.tw / 2, c.th / 2, {90, 160, 30}));
    }
}

TEST_F(CaptureCommand, DisplaysGoLeftToRightByXThenY) {
    const std::array<std::uint8_t, 4> red{230, 20, 20, 255}, green{20, 200, 40, 255}, blue{30, 40, 220, 255};
    struct Case {
        const char* name;
        std::vector<FakeDisplay> displays;
        std::vector<std::size_t> capture_order;
        std::vector<std::array<int, 3>> colours;  // left to right on the canvas
    } cases[] = {
        {"negative x first", {display(0, 0, 64, 32, red), display(-1280, 0, 64, 32, green)}, {1, 0}, {{20, 200, 40}, {230, 20, 20}}},
        {"stacked: smaller y first", {display(0, 1080, 64, 32, red), display(0, 0, 64, 32, green)}, {1, 0}, {{20, 200, 40}, {230, 20, 20}}},
        {"same place keeps the listing order",
         {display(5, 5, 64, 32, red), display(5, 5, 64, 32, green), display(5, 5, 64, 32, blue)},
         {0, 1, 2},
         {{230, 20, 20}, {20, 200, 40}, {30, 40, 220}}},
        {"x decides before y", {display(10, -500, 64, 32, red), display(-10, 900, 64, 32, green)}, {1, 0}, {{20, 200, 40}, {230, 20, 20}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScreenSource fake(c.displays);
        Outcome o = run(fake);
        ASSERT_TRUE(o.ok) << o.text;
        EXPECT_EQ(fake.captured, c.capture_order);
        auto image = decode_jpeg_file(folder() / "image.jpg");
        ASSERT_EQ(image.width, int(64 * c.colours.size()));
        for (std::size_t i = 0; i < c.colours.size(); ++i)
            EXPECT_TRUE(colour_near(image, int(i) * 64 + 32, 16, c.colours[i])) << "slot " << i;
    }

    // A coordinate the source can't read counts as 0.
    FakeDisplay unknown = display(0, 0, 64, 32, red);
    unknown.x.reset();
    FakeScreenSource fake({display(1, 0, 64, 32, green), unknown, display(-1, 0, 64, 32, blue)});
    ASSERT_TRUE(run(fake).ok);
    EXPECT_EQ(fake.captured, (std::vector<std::size_t>{2, 1, 0}));
}

TEST_F(CaptureCommand, FailedShortAndEmptyCapturesAreSkipped) {
    FakeDisplay broken = display(-1920, 0, 1920, 1080);
    broken.fails = true;
    FakeDisplay shorter = display(-100, 0, 100, 100);
    shorter.pixel_bytes = 100 * 100 * 4 - 1;
    FakeDisplay empty = display(-50, 0, 0, 100);
    FakeDisplay longer = display(500, 0, 40, 30, {200, 200, 0, 255});
    longer.pixel_bytes = 40 * 30 * 4 + 17;  // extra bytes are ignored
    FakeScreenSource fake({display(0, 0, 500, 300, {0, 0, 250, 255}), broken, shorter, empty, longer});
    Outcome o = run(fake);
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(fake.captured.size(), 5u);  // every display was tried
    auto image = decode_jpeg_file(folder() / "image.jpg");
    EXPECT_EQ(image.width, 540);
    EXPECT_EQ(image.height, 300);
    EXPECT_TRUE(colour_near(image, 250, 150, {0, 0, 250}));
    EXPECT_TRUE(colour_near(image, 520, 15, {200, 200, 0}));
    EXPECT_TRUE(colour_near(image, 520, 200, {20, 20, 20}));  // below the shorter display
}

TEST_F(CaptureCommand, CanvasFillAndTransparency) {
    // 1920x1080 and 1280x1024: the region right of 1920 and from y 1024 down stays the fill.
    FakeDisplay second = display(1920, 0, 1280, 1024, {250, 250, 250, 255});
    Outcome o = run({display(0, 0, 1920, 1080, {0, 90, 0, 255}), second});
    ASSERT_TRUE(o.ok) << o.text;
    auto image = decode_jpeg_file(folder() / "image.jpg");
    ASSERT_EQ(image.width, 3200);
    ASSERT_EQ(image.height, 1080);
    for (int y = 1024; y < 1080; ++y)
        for (int x = 1920; x < 3200; ++x) ASSERT_TRUE(colour_near(image, x, y, {20, 20, 20}));
    EXPECT_TRUE(colour_near(image, 2500, 1000, {250, 250, 250}));

    // Pixels that aren't opaque are composed over the fill.
    FakeDisplay clear = display(0, 0, 16, 16, {255, 0, 0, 0});
    FakeDisplay half = display(16, 0, 16, 16, {200, 100, 0, 128});
    o = run({clear, half});
    ASSERT_TRUE(o.ok) << o.text;
    image = decode_jpeg_file(folder() / "image.jpg");
    EXPECT_TRUE(colour_near(image, 4, 4, {20, 20, 20}));
    EXPECT_TRUE(colour_near(image, 20, 4, {110, 60, 10}));
}

TEST_F(CaptureCommand, FilesAndAnswer) {
    const std::string at = "any \"text\" at all\n\xc3\xbc";  // stored unchanged, never parsed
    FakeScreenSource fake({display(0, 0, 800, 600, {10, 120, 240, 255})});
    Outcome o = run(fake, kId, at);
    ASSERT_TRUE(o.ok) << o.text;

    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(o.text.rfind(prefix, 0), 0u);
    const std::string b64 = o.text.substr(prefix.size());
    EXPECT_EQ(b64.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(b64.size() % 4, 0u);
    std::vector<std::uint8_t> decoded(b64.size());
    std::size_t n = 0;
    ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    decoded.resize(n);
    EXPECT_EQ(decoded, read_bytes(folder() / "thumb.jpg"));
    EXPECT_EQ(read_shot_base64(kId, "thumb"), b64);  // what shot_read will answer later

    std::ifstream meta(folder() / "meta.json", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(meta), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "{\"block_id\":\"" + kId + "\",\"captured_at\":\"any \\\"text\\\" at all\\n\xc3\xbc\"}");

    // Nothing but the three files.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"image.jpg", "thumb.jpg", "meta.json"}));

    // The same block again replaces all three.
    ASSERT_TRUE(run(fake, kId, "2026-12-16T09:40:00.000Z").ok);
    FakeScreenSource other({display(0, 0, 1000, 500, {240, 10, 10, 255})});
    o = run(other, kId, "second");
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(decode_jpeg_file(folder() / "image.jpg").width, 1000);
    EXPECT_EQ(decode_jpeg_file(folder() / "thumb.jpg").height, 240);
    std::ifstream meta2(folder() / "meta.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(meta2), std::istreambuf_iterator<char>()),
              "{\"block_id\":\"" + kId + "\",\"captured_at\":\"second\"}");
}

// The command encodes the canvas while it is still being made, a few rows at a time from a
// small ring of rows shared with the threads that make them; the files must be exactly the
// encodings of the whole canvas and thumbnail made first.
TEST_F(CaptureCommand, FilesAreTheWholeCanvasEncoded) {
    auto noise = [](std::int32_t x, std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool translucent) {
        FakeDisplay d = display(x, 0, w, h);
        d.pixels.resize(std::size_t(w) * h * 4);
        std::uint32_t s = seed;
        for (std::size_t i = 0; i < d.pixels.size(); ++i) {
            s = s * 1103515245u + 12345u;
            // Soft noise over a gradient, so the encoder's output depends on every pixel.
            d.pixels[i] = std::uint8_t((i / 4 % w) * 255 / w / 2 + (s >> 26));
            if (i % 4 == 3) d.pixels[i] = translucent && (i / 4 / w) % 5 == 0 ? std::uint8_t(s >> 24) : 255;
        }
        return d;
    };
    struct Case {
        const char* name;
        std::vector<FakeDisplay> displays;
    };
    std::vector<Case> cases;
    // 1080 rows: many more batches than the ring holds, and a reduced display beside kept ones.
    cases.push_back({"reduced and kept displays", {noise(0, 2560, 1440, 1, false), noise(2560, 1000, 700, 2, true)}});
    cases.push_back({"rows not a whole batch", {noise(0, 640, 37, 3, false)}});
    cases.push_back({"fewer rows than a batch", {noise(0, 300, 5, 4, true)}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScreenSource fake(c.displays);
        ASSERT_TRUE(run(fake).ok);
        FakeScreenSource again(c.displays);
        std::vector<Image> images = capture_all(again);
        const Canvas canvas = compose_canvas(images);
        const Bytes image = jpeg(canvas.image, IMAGE_JPEG_QUALITY), thumb = jpeg(canvas.thumb, THUMB_JPEG_QUALITY);
        EXPECT_TRUE(read_bytes(folder() / "image.jpg") == std::vector<std::uint8_t>(image.begin(), image.end()));
        EXPECT_TRUE(read_bytes(folder() / "thumb.jpg") == std::vector<std::uint8_t>(thumb.begin(), thumb.end()));
    }
}

TEST_F(CaptureCommand, IndependentReaderSeesQualityAndSampling) {
    Outcome o = run({display(0, 0, 1280, 720, {60, 120, 180, 255})});
    ASSERT_TRUE(o.ok) << o.text;
    struct Case {
        const char* file;
        const char* geometry;
        const char* quality;
    } cases[] = {{"image.jpg", "1280x720+0+0", "72"}, {"thumb.jpg", "480x270+0+0", "70"}};
    for (const Case& c : cases) {
        std::string out;
        const std::string cmd = "identify -verbose '" + (folder() / c.file).string() + "' 2>&1";
        ASSERT_EQ(corvane::test::run_capture(cmd, &out), 0) << out;
        EXPECT_NE(out.find(std::string("Geometry: ") + c.geometry), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("Quality: ") + c.quality), std::string::npos) << out;
        EXPECT_NE(out.find("jpeg:sampling-factor: 1x1,1x1,1x1"), std::string::npos) << out;
        EXPECT_NE(out.find("Depth: 8-bit"), std::string::npos) << out;
        EXPECT_NE(out.find("Colorspace: sRGB"), std::string::npos) << out;
        EXPECT_EQ(out.find("Profile"), std::string::npos) << out;  // no colour profile, no EXIF
    }
}

TEST_F(CaptureCommand, RefusedIdTouchesNothing) {
    for (const std::string id : {std::string(""), std::string(65, 'a'), std::string("0a1b_2c"), std::string("../x"),
                                 std::string("abcg"), std::string("ab cd"), std::string("\xc3\xa4")}) {
        FakeScreenSource fake({display(0, 0, 10, 10)});
        providers_asked = 0;
        Outcome o = run(fake, id);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.text, "bad id") << id;
        EXPECT_EQ(providers_asked, 0) << id;
        EXPECT_EQ(fake.listings, 0);
    }
    EXPECT_FALSE(fs::exists(home.data()));
    // The widest id and upper-case digits are fine, and the folder keeps the case.
    const std::string longest(64, 'F');
    FakeScreenSource one({display(0, 0, 8, 8)});
    ASSERT_TRUE(run(one, longest).ok);
    EXPECT_TRUE(fs::exists(folder(longest) / "meta.json"));
}

TEST_F(CaptureCommand, NothingCapturedLeavesNothingOnDisk) {
    FakeDisplay a = display(0, 0, 100, 100), b = display(100, 0, 100, 100);
    a.fails = true;
    b.pixel_bytes = 12;
    struct Case {
        const char* name;
        FakeScreenSource fake;
        std::string error;
    } cases[] = {
        {"no displays", FakeScreenSource(std::vector<FakeDisplay>{}), "screen capture is not allowed"},
        {"all failed or short", FakeScreenSource({a, b}), "screen capture is not allowed"},
        {"listing refused", FakeScreenSource({display(0, 0, 10, 10)}, "no monitors: connection refused"),
         "no monitors: connection refused"},
    };
    for (auto& c : cases) {
        Outcome o = run(c.fake);
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_EQ(o.text, c.error) << c.name;
        EXPECT_FALSE(fs::exists(home.data())) << c.name;
    }
}

TEST_F(CaptureCommand, SizesBeyondJpegEndWithOurOwnError) {
    std::vector<FakeDisplay> many;  // 35 x 1920 = 67200 pixels wide
    for (int i = 0; i < 35; ++i) many.push_back(display(i * 1920, 0, 1920, 1));
    FakeDisplay tall = display(0, 0, 2, 70000);     // the canvas is too high
    FakeDisplay needle = display(0, 0, 1, 65000);   // the canvas fits, its thumbnail would not
    struct Case {
        const char* name;
        std::vector<FakeDisplay> displays;
    } cases[] = {{"too wide", many}, {"too high", {tall}}, {"thumbnail too high", {needle}}};
    for (auto& c : cases) {
        Outcome o = run(c.displays);
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_NE(o.text.find("more than a JPEG can hold"), std::string::npos) << c.name << ": " << o.text;
        EXPECT_FALSE(fs::exists(home.data())) << c.name;
    }
}

TEST_F(CaptureCommand, CommandReadsItsArgumentsAndUsesTheProvider) {
    auto fake = std::make_shared<FakeScreenSource>(std::vector<FakeDisplay>{display(0, 0, 640, 480, {1, 2, 3, 255})});
    ScreenSourceProvider old = set_screen_source_provider(
        [fake]() -> std::unique_ptr<ScreenSource> { return std::make_unique<Borrowed>(*fake); });
    const Command* cmd = find_command("capture_screenshot");
    ASSERT_NE(cmd, nullptr);
    Answer a = run_command(*cmd, Json{{"blockId", kId}, {"capturedAt", kAt}});
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(a.value.is_string());
    EXPECT_EQ(a.value.get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_TRUE(fs::exists(folder() / "meta.json"));

    a = run_command(*cmd, Json{{"blockId", "xyz"}, {"capturedAt", kAt}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "bad id");
    a = run_command(*cmd, Json{{"blockId", kId}, {"capturedAt", 5}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("capturedAt"), std::string::npos) << a.error;
    EXPECT_EQ(fake->listings, 1);
    set_screen_source_provider(old);
}

namespace {

// Holds every screenshot at its listing until the test opens it, and counts how many are inside.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int entered = 0, inside = 0, most_inside = 0;
    const std::thread::id caller = std::this_thread::get_id();

    void pass() {
        std::unique_lock lock(m);
        ++entered;
        if (std::this_thread::get_id() == caller) {
            ADD_FAILURE() << "the screenshot ran inside the call, on the caller's thread";
            open = true;  // nobody else can open it
        }
        most_inside = std::max(most_inside, ++inside);
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void leave() {
        std::lock_guard lock(m);
        --inside;
    }
    void wait_entered(int n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered >= n; });
    }
    void let_through() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

struct GatedSource : ScreenSource {
    GatedSource(Gate& g, std::shared_ptr<FakeScreenSource> f) : gate(g), fake(std::move(f)) {}
    ~GatedSource() override { gate.leave(); }
    std::vector<DisplayInfo> list_displays() override {
        gate.pass();
        return fake->list_displays();
    }
    std::optional<Capture> capture(std::size_t i) override { return fake->capture(i); }
    Gate& gate;
    std::shared_ptr<FakeScreenSource> fake;
};

// The answers of page calls, as the bridge gets them (on any thread).
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Answer>> got;  // block id, answer; in the order answered

    Reply reply_for(const std::string& id) {
        return [this, id](const Answer& a) {
            std::lock_guard lock(m);
            got.emplace_back(id, a);
            cv.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return got.size();
    }
    void wait_for(std::size_t n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return got.size() >= n; });
    }
};

}  // namespace

// The screenshot runs on the task runtime: the page's call is handed over at once and answered
// when the screenshot ends, with the same answer. Rows: what else happens while one is held.
TEST_F(CaptureCommand, RunsBesideTheCallerOneAtATime) {
    const std::string other = "0a1b2c3d-0000-4000-8000-00000000ef01";
    enum class Meanwhile { Nothing, SecondScreenshot, RuntimeEnds };
    const struct {
        const char* name;
        Meanwhile meanwhile;
    } rows[] = {
        {"nothing else", Meanwhile::Nothing},
        {"a second screenshot is asked for", Meanwhile::SecondScreenshot},
        {"the program ends", Meanwhile::RuntimeEnds},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        corvane::test::ScopedDataHome own_home;
        Gate gate;
        auto fake = std::make_shared<FakeScreenSource>(std::vector<FakeDisplay>{display(0, 0, 640, 480, {1, 2, 3, 255})});
        ScreenSourceProvider old = set_screen_source_provider(
            [&gate, fake]() -> std::unique_ptr<ScreenSource> { return std::make_unique<GatedSource>(gate, fake); });
        Answers answers;
        {
            TaskRuntime tasks(4);
            ASSERT_TRUE(dispatch_command("capture_screenshot", Json{{"blockId", kId}, {"capturedAt", kAt}},
                                         answers.reply_for(kId), tasks));
            gate.wait_entered(1);
            EXPECT_EQ(answers.count(), 0u) << "answered before the screenshot was taken";
            if (row.meanwhile == Meanwhile::SecondScreenshot)
                ASSERT_TRUE(dispatch_command("capture_screenshot", Json{{"blockId", other}, {"capturedAt", kAt}},
                                             answers.reply_for(other), tasks));
            if (row.meanwhile == Meanwhile::RuntimeEnds) {
                std::thread ending([&] { tasks.finish(); });
                gate.let_through();
                ending.join();
                // The screenshot under way ran to its end before the runtime did.
                EXPECT_EQ(answers.count(), 1u);
            }
            gate.let_through();
            answers.wait_for(row.meanwhile == Meanwhile::SecondScreenshot ? 2 : 1);
        }
        EXPECT_EQ(gate.most_inside, 1) << "two screenshots overlapped";
        ASSERT_EQ(answers.got[0].first, kId) << "answered out of turn";
        for (const auto& [id, a] : answers.got) {
            ASSERT_TRUE(a.ok) << id << ": " << a.error;
            EXPECT_EQ(a.value, "data:image/jpeg;base64," + read_shot_base64(id, "thumb")) << id;
            EXPECT_TRUE(fs::exists(own_home.data() / "shots" / id / "meta.json")) << id;
        }
        set_screen_source_provider(old);
    }
}
