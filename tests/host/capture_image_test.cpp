// Image operations behind screenshots: size arithmetic, the triangle resampler, compositing
// onto the canvas, and the JPEG encoder's exact settings.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "capture/image.hpp"

#include <algorithm>
#include <cstdlib>
#include "capture/jpeg.hpp"
#include "capture_testing.hpp"

using namespace corvane::capture;
using corvane::test::decode_jpeg;
using corvane::test::segments_before_scan;

namespace {

Image solid(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
    return make_image(w, h, int(px.size()), px.data());
}

// A deterministic busy picture, so resampling or copying mistakes show.
Image noise(std::uint32_t w, std::uint32_t h, int channels) {
    Image img = make_image(w, h, channels);
    std::uint32_t s = 12345;
    for (auto& b : img.pixels) {
        s = s * 1103515245u + 12345u;
        b = std::uint8_t(s >> 24);
    }
    return img;
}

}  // namespace

TEST(ScaledHeight, RoundsHalfAwayAndNeverZero) {
    struct Case {
        std::uint32_t height, new_width, width, expected;
    } cases[] = {
        {1800, 1920, 2880, 1200}, {1964, 1920, 3024, 1247},  // 1246.98 up
        {1080, 1920, 1921, 1079},                            // 1079.44 down
        {5, 1920, 3840, 3},                                  // 2.5 away from zero
        {5, 480, 960, 3},     {1, 1920, 3840, 1},            // 0.5 -> 1
        {1, 1920, 100000, 1},                                // 0.0192 -> 0 -> raised to 1
        {200, 480, 320, 300}, {1080, 480, 5760, 90},  {1080, 480, 3200, 162},
        {4294967295u, 480, 1, 4294967295u},                  // limited to 32 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(scaled_height(c.height, c.new_width, c.width), c.expected)
            << c.height << " * " << c.new_width << " / " << c.width;
}

TEST(Resize, FlatColourStaysExactInEveryDirection) {
    const std::vector<std::uint8_t> rgba = {200, 17, 99, 255}, rgb = {3, 128, 250};
    struct Case {
        std::uint32_t w, h, to_w, to_h;
    } cases[] = {{2560, 40, 1920, 30}, {320, 200, 480, 300}, {1000, 7, 480, 3}, {5, 5, 1, 1}, {1, 1, 480, 3},
                 {64, 64, 64, 9},      {64, 64, 9, 64}};
    for (const auto& px : {rgba, rgb}) {
        for (const Case& c : cases) {
            Image out = resize_triangle(solid(c.w, c.h, px), c.to_w, c.to_h);
            ASSERT_EQ(out.width, c.to_w);
            ASSERT_EQ(out.height, c.to_h);
            ASSERT_EQ(out.pixels.size(), std::size_t(c.to_w) * c.to_h * px.size());
            for (std::size_t i = 0; i < out.pixels.size(); ++i)
                ASSERT_EQ(out.pixels[i], px[i % px.size()]) << c.w << "x" << c.h << " -> " << c.to_w << "x" << c.to_h;
        }
    }
}

TEST(Resize, TentWidensWithTheReductionFactor) {
    // Halving 0,0,255,255: each destination pixel's tent reaches 2 source pixels either side of
    // its centre, so it sees a quarter of the far neighbour (0.25*255/1.75 and 1.5*255/1.75).
    // A box filter would answer 0 and 255 here, a nearest-pixel pick the same.
    Image row = make_image(4, 1, 1);
    row.pixels = {0, 0, 255, 255};
    Image out = resize_triangle(row, 2, 1);
    ASSERT_EQ(out.pixels.size(), 2u);
    EXPECT_NEAR(out.pixels[0], 36, 1);
    EXPECT_NEAR(out.pixels[1], 219, 1);

    // The same along the other axis.
    Image col = make_image(1, 4, 1);
    col.pixels = {0, 0, 255, 255};
    out = resize_triangle(col, 1, 2);
    EXPECT_NEAR(out.pixels[0], 36, 1);
    EXPECT_NEAR(out.pixels[1], 219, 1);

    // Enlarging interpolates between neighbours instead of repeating them.
    Image two = make_image(2, 1, 1);
    two.pixels = {0, 200};
    out = resize_triangle(two, 4, 1);
    EXPECT_EQ(out.pixels[0], 0);
    EXPECT_NEAR(out.pixels[1], 50, 1);
    EXPECT_NEAR(out.pixels[2], 150, 1);
    EXPECT_EQ(out.pixels[3], 200);
}

// The AVX2 kernels (two destination pixels at once across; 32 bytes at once down) must give
// exactly the SSE2 kernels' bytes, at the reductions screenshots use and at sizes that leave
// odd pixels and partial vectors over.
TEST(Resize, Avx2AndSse2RoadsAgree) {
    struct Case {
        std::uint32_t w, h, to_w, to_h;
    } cases[] = {
        {2560, 1440, 1920, 1080},  // a wide display to the kept width: 4 taps each way
        {1920, 1080, 480, 270},    // a display to the thumbnail: 8 taps
        {5760, 1080, 480, 90},     // three displays to the thumbnail: 24 taps
        {1001, 37, 751, 29},       // an odd destination width and rows shorter than a vector
        {333, 17, 77, 5},          // taps that are not a multiple of four: the SSE2 kernels alone
        {40, 40, 97, 61},          // enlarging
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.to_w) + "x" +
                     std::to_string(c.to_h));
        const Image src = noise(c.w, c.h, 4);
        const Image fast = resize_triangle(src, c.to_w, c.to_h);
        detail::allow_avx2(false);
        const Image plain = resize_triangle(src, c.to_w, c.to_h);
        detail::allow_avx2(true);
        EXPECT_TRUE(fast.pixels == plain.pixels);
    }
}

TEST(FitToMaxWidth, KeepsUpTo1920AndReducesWider) {
    Image exact = noise(1920, 6, 4);
    const Bytes before = exact.pixels;
    Image kept = fit_to_max_width(std::move(exact));
    EXPECT_EQ(kept.width, 1920u);
    EXPECT_EQ(kept.height, 6u);
    EXPECT_EQ(kept.pixels, before);  // not resampled at all

    Image narrow = fit_to_max_width(noise(7, 3, 4));  // never enlarged
    EXPECT_EQ(narrow.width, 7u);
    EXPECT_EQ(narrow.height, 3u);

    Image wider = fit_to_max_width(noise(1921, 1080, 4));
    EXPECT_EQ(wider.width, 1920u);
    EXPECT_EQ(wider.height, 1079u);
    EXPECT_EQ(wider.pixels.size(), 1920u * 1079u * 4u);

    Image thin = fit_to_max_width(solid(3840, 5, {1, 2, 3, 255}));
    EXPECT_EQ(thin.width, 1920u);
    EXPECT_EQ(thin.height, 3u);
}

TEST(Overlay, SourceOverOntoOpaqueCanvasWithClipping) {
    const std::uint8_t fill[3] = {20, 20, 20};
    Image canvas = make_image(4, 2, 3, fill);
    Image src = make_image(3, 3, 4);  // one row taller than the canvas: clipped
    const std::array<std::array<std::uint8_t, 4>, 3> px = {{{200, 100, 0, 255}, {200, 100, 0, 0}, {200, 100, 0, 128}}};
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) std::copy(px[x].begin(), px[x].end(), src.row(y) + x * 4);
    overlay(canvas, src, 2, 0);  // also clipped on the right: only columns 2 and 3 of the canvas
    for (std::uint32_t y = 0; y < 2; ++y) {
        const std::uint8_t* r = canvas.row(y);
        EXPECT_EQ(std::vector<std::uint8_t>(r, r + 6), std::vector<std::uint8_t>({20, 20, 20, 20, 20, 20}));
        EXPECT_EQ(std::vector<std::uint8_t>(r + 6, r + 9), std::vector<std::uint8_t>({200, 100, 0}));  // opaque
        EXPECT_EQ(std::vector<std::uint8_t>(r + 9, r + 12), std::vector<std::uint8_t>({20, 20, 20}));  // transparent
    }
    // Half-transparent blends: 200*128/255 + 20*127/255 and so on.
    Image c2 = make_image(1, 1, 3, fill);
    Image half = solid(1, 1, {200, 100, 0, 128});
    overlay(c2, half, 0, 0);
    EXPECT_NEAR(c2.pixels[0], 110, 1);
    EXPECT_NEAR(c2.pixels[1], 60, 1);
    EXPECT_NEAR(c2.pixels[2], 10, 1);
}

namespace {

// The example tables of the JPEG standard (Annex K), in natural order.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                             99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of the k-th coefficient in zig-zag order (as tables are stored).
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

std::vector<std::uint8_t> expected_table(const int* base, int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::vector<std::uint8_t> t(64);
    for (int k = 0; k < 64; ++k) t[k] = std::uint8_t(std::clamp((base[kZigzag[k]] * scale + 50) / 100, 1, 255));
    return t;
}

}  // namespace

TEST(Jpeg, StreamHasExactlyTheAgreedSettings) {
    const Image rgb = noise(37, 21, 3);  // sizes that are not whole blocks
    // The standard Huffman tables' code-length counts (Annex K.3), class/id byte first.
    const std::vector<std::vector<std::uint8_t>> std_bits = {
        {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
        {0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        {0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}};
    for (int quality : {72, 70, 30, 100, 1}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        const Bytes bytes = jpeg(rgb, quality);
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
        EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);
        std::vector<std::vector<std::uint8_t>> tables, huff_bits;
        std::vector<std::uint8_t> markers;
        for (const auto& s : segments_before_scan(bytes)) {
            markers.push_back(s.marker);
            if (s.marker == 0xE0) {  // JFIF 1.01, no unit, density 1:1, no embedded thumbnail
                EXPECT_EQ(s.body, std::vector<std::uint8_t>({'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
            } else if (s.marker == 0xDB) {  // one or more 8-bit tables: Pq/Tq byte + 64 entries
                for (std::size_t i = 0; i + 65 <= s.body.size(); i += 65) {
                    EXPECT_EQ(s.body[i] >> 4, 0) << "8-bit table";
                    tables.emplace_back(s.body.begin() + i + 1, s.body.begin() + i + 65);
                }
            } else if (s.marker == 0xC0) {  // baseline: 8 bits, size, three components sampled 1x1
                ASSERT_EQ(s.body.size(), 15u);
                EXPECT_EQ(s.body[0], 8);
                EXPECT_EQ((s.body[1] << 8) | s.body[2], 21);
                EXPECT_EQ((s.body[3] << 8) | s.body[4], 37);
                EXPECT_EQ(s.body[5], 3);
                for (int c = 0; c < 3; ++c) EXPECT_EQ(s.body[6 + c * 3 + 1], 0x11) << "component " << c;
            } else if (s.marker == 0xC4) {
                for (std::size_t i = 0; i + 17 <= s.body.size();) {
                    huff_bits.emplace_back(s.body.begin() + i, s.body.begin() + i + 17);
                    int n = 0;
                    for (int k = 1; k <= 16; ++k) n += s.body[i + k];
                    i += 17 + n;
                }
            }
        }
        // Only these markers, in the usual order; no colour profile, no comment, no EXIF.
        EXPECT_EQ(markers, std::vector<std::uint8_t>({0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
        ASSERT_EQ(tables.size(), 2u);
        EXPECT_EQ(tables[0], expected_table(kLuma, quality));
        EXPECT_EQ(tables[1], expected_table(kChroma, quality));
        std::sort(huff_bits.begin(), huff_bits.end());
        auto want = std_bits;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(huff_bits, want);
    }
}

TEST(Jpeg, DecodesBackCloseToTheInput) {
    const Image rgb = solid(64, 16, {250, 10, 120});
    const auto d = decode_jpeg(jpeg(rgb, 72));
    ASSERT_EQ(d.width, 64);
    ASSERT_EQ(d.height, 16);
    EXPECT_EQ(d.subsamp, TJSAMP_444);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(d.at(40, 9)[c], rgb.pixels[c], 3);
}

TEST(Jpeg, RefusesWhatTheFormatCannotHoldWithTheEncodersText) {
    for (const auto& [w, h] : {std::pair{65501u, 1u}, std::pair{1u, 65501u}}) {
        Image big = make_image(w, h, 3);
        try {
            jpeg(big, 72);
            ADD_FAILURE() << w << "x" << h << " was encoded";
        } catch (const JpegError& e) {
            EXPECT_NE(std::string(e.what()).find("65500"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(jpeg(make_image(0, 5, 3), 72), JpegError);
    EXPECT_THROW(jpeg(make_image(4, 4, 4), 72), JpegError);  // not RGB
}

TEST(BgrxToRgba, EveryRoadMatchesThePlainConversion) {
    // Widths around the vector steps (8 and 16 pixels), rows padded by odd amounts so loads are
    // unaligned, and padding bytes that must never reach the output.
    for (std::uint32_t width : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 1921u}) {
        for (std::size_t pad : {std::size_t(0), std::size_t(3), std::size_t(4), std::size_t(61)}) {
            const std::uint32_t height = 3;
            const std::size_t stride = std::size_t(width) * 4 + pad;
            const Image src = noise(std::uint32_t(stride), height, 1);  // raw bytes, padding included
            std::vector<std::uint8_t> want(std::size_t(width) * height * 4);
            for (std::uint32_t y = 0; y < height; ++y)
                for (std::uint32_t x = 0; x < width; ++x) {
                    const std::uint8_t* in = src.row(y) + std::size_t(x) * 4;
                    std::uint8_t* o = &want[(std::size_t(y) * width + x) * 4];
                    o[0] = in[2], o[1] = in[1], o[2] = in[0], o[3] = 255;
                }
            for (auto convert : {bgrx_to_rgba, bgrx_to_rgba_sse2}) {
                std::vector<std::uint8_t> got(want.size() + 16, 0xAB);  // guard bytes after the end
                convert(src.pixels.data(), stride, width, height, got.data());
                ASSERT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + want.size()), want)
                    << "width " << width << " pad " << pad << (convert == bgrx_to_rgba_sse2 ? " sse2" : "");
                for (std::size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0xAB) << "wrote past the end";
            }
        }
    }
}

namespace {

// The canvas as the plain steps make it: each image through fit_to_max_width, drawn with
// overlay() on a filled canvas, and the thumbnail resampled from the finished canvas.
struct Reference {
    Image canvas, thumb;
};
Reference reference(const std::vector<Image>& images, const std::uint8_t* fill) {
    std::vector<Image> fitted;
    std::uint32_t w = 0, h = 0;
    for (const Image& img : images) {
        fitted.push_back(fit_to_max_width(img));
        w += fitted.back().width;
        h = std::max(h, fitted.back().height);
    }
    Reference r;
    r.canvas = make_image(w, h, 3, fill);
    std::uint32_t x = 0;
    for (const Image& img : fitted) {
        overlay(r.canvas, img, x, 0);
        x += img.width;
    }
    r.thumb = resize_triangle(r.canvas, THUMB_WIDTH, scaled_height(h, THUMB_WIDTH, w));
    return r;
}

// Random colours, and random alpha in rows where `translucent` says so.
Image display_noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool translucent) {
    Image img = noise(w, h, 4);
    std::uint32_t s = seed;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            s = s * 1103515245u + 12345u;
            std::uint8_t* p = img.row(y) + std::size_t(x) * 4;
            p[0] ^= std::uint8_t(seed);
            p[3] = translucent && y % 3 == 0 ? std::uint8_t(s >> 24) : 255;  // 0 and 255 among them
        }
    return img;
}

}  // namespace

TEST(Compose, OnePassEqualsThePlainStepsOnAnyThreadCount) {
    const std::uint8_t fill[3] = {20, 20, 20};
    struct Case {
        const char* name;
        std::vector<Image> images;
    };
    std::vector<Case> cases;
    cases.push_back({"reduced, kept and lower displays",
                     {display_noise(2560, 1440, 1, false), display_noise(1280, 1024, 2, false),
                      display_noise(1921, 7, 3, false)}});
    cases.push_back({"translucent pixels over the fill", {display_noise(640, 96, 4, true), display_noise(2000, 50, 5, true)}});
    cases.push_back({"narrower than the thumbnail", {display_noise(100, 300, 6, false), display_noise(17, 3, 7, true)}});
    cases.push_back({"exactly the thumbnail's width", {display_noise(480, 270, 8, false)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reference ref = reference(c.images, fill);
        std::vector<Band> bands;
        for (const Image& img : c.images) {
            const Image fitted = fit_to_max_width(img);
            bands.push_back({&img, fitted.width, fitted.height});
        }
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Canvas got = compose(bands, ref.canvas.height, fill, THUMB_WIDTH, ref.thumb.height, threads);
            ASSERT_EQ(got.image.width, ref.canvas.width);
            ASSERT_EQ(got.image.height, ref.canvas.height);
            EXPECT_TRUE(got.image.pixels == ref.canvas.pixels) << "the canvas differs from the plain steps";
            ASSERT_EQ(got.thumb.width, ref.thumb.width);
            ASSERT_EQ(got.thumb.height, ref.thumb.height);
            // Across-then-down may round differently from down-then-across, by a step at most.
            int worst = 0;
            for (std::size_t i = 0; i < ref.thumb.pixels.size(); ++i)
                worst = std::max(worst, std::abs(int(got.thumb.pixels[i]) - int(ref.thumb.pixels[i])));
            EXPECT_LE(worst, 1) << "thumbnail";
        }
    }
}

TEST(Compose, DisplaysReadInPlaceGiveTheSameCanvasAsTheirRgbaPixels) {
    // The same opaque displays handed over as RGBA and in place, as an X server's shared memory
    // holds them: blue, green, red and a byte of no meaning, rows padded. A display that is
    // reduced and one that is kept; the padding and the unused byte must never show.
    const std::uint8_t fill[3] = {20, 20, 20};
    const std::vector<Image> rgba = {display_noise(2560, 1440, 11, false), display_noise(1280, 1024, 12, false),
                                     display_noise(37, 5, 13, false)};
    std::vector<Bytes> held;
    std::vector<Image> in_place;
    std::uint8_t junk = 0;
    for (const Image& img : rgba) {
        const std::size_t stride = std::size_t(img.width) * 4 + 36;
        Bytes bgrx(stride * img.height);
        for (std::size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = junk += 97;  // padding too
        for (std::uint32_t y = 0; y < img.height; ++y)
            for (std::uint32_t x = 0; x < img.width; ++x) {
                const std::uint8_t* s = img.row(y) + std::size_t(x) * 4;
                std::uint8_t* d = &bgrx[std::size_t(y) * stride + std::size_t(x) * 4];
                d[0] = s[2], d[1] = s[1], d[2] = s[0];
            }
        Image view;
        view.width = img.width;
        view.height = img.height;
        view.bgrx = bgrx.data();
        view.bgrx_stride = stride;
        held.push_back(std::move(bgrx));
        in_place.push_back(view);
    }
    auto bands_of = [](const std::vector<Image>& images) {
        std::vector<Band> bands;
        for (const Image& img : images) {
            const Image fitted = fit_to_max_width(img);
            bands.push_back({&img, fitted.width, fitted.height});
        }
        return bands;
    };
    const std::vector<Band> rgba_bands = bands_of(rgba);
    std::vector<Band> in_place_bands = rgba_bands;
    for (std::size_t i = 0; i < in_place_bands.size(); ++i) in_place_bands[i].image = &in_place[i];
    const std::uint32_t height = 1080, thumb_height = scaled_height(height, THUMB_WIDTH, 1920 + 1280 + 37);
    const Canvas want = compose(rgba_bands, height, fill, THUMB_WIDTH, thumb_height, 3);
    const Canvas got = compose(in_place_bands, height, fill, THUMB_WIDTH, thumb_height, 3);
    EXPECT_TRUE(got.image.pixels == want.image.pixels) << "canvas";
    EXPECT_TRUE(got.thumb.pixels == want.thumb.pixels) << "thumbnail";

    // Given its own pixels, a display read in place is its RGBA image.
    Image owned = in_place[2];
    own_pixels(owned);
    EXPECT_EQ(owned.bgrx, nullptr);
    EXPECT_TRUE(owned.pixels == rgba[2].pixels);
}
