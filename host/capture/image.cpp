// The resampler is separable and streams one destination row at a time: the source rows under
// that row's vertical tent are combined into one row buffer, which the horizontal tent then
// reduces into the destination. Weights are 14-bit fixed point summing to exactly 1 for every
// destination pixel, so flat areas stay flat. The inner loops use SSE2 (every x86-64 has it):
// bytes widened to 16 bits, two taps at a time through one multiply-add.
#include "capture/image.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace corvane::capture {

namespace {

constexpr int kShift = 14;
constexpr std::int32_t kOne = 1 << kShift;
constexpr std::int32_t kHalf = 1 << (kShift - 1);

// For every destination pixel along one axis: the first source pixel, how many follow, and
// their weights (all positive; `stride` entries reserved per destination pixel).
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::int16_t> weights;
    int stride = 0;
    // The weights two by two as the multiply-add wants them (low half: the first of the pair).
    std::vector<std::int32_t> pairs;
    int pair_stride = 0;
    int fixed = 0;         // the tap count of every destination pixel, when `uniform`
    bool uniform = false;  // every pixel has `fixed` taps, an even number
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
    const double scale = double(src) / double(dst);
    const double radius = std::max(1.0, scale);
    Taps t;
    const std::uint64_t span = std::uint64_t(std::ceil(radius * 2.0));
    t.stride = int(std::min<std::uint64_t>(span + 2, src));
    t.fixed = int(std::min<std::uint64_t>((span + 1) / 2 * 2, src));
    t.first.resize(dst);
    t.count.resize(dst);
    t.weights.assign(std::size_t(dst) * std::size_t(t.stride), 0);
    std::vector<double> w(std::size_t(t.stride));
    for (std::uint32_t o = 0; o < dst; ++o) {
        const double centre = (double(o) + 0.5) * scale;
        // Source pixels whose centres lie strictly inside the tent, within the source.
        std::int64_t lo = std::int64_t(std::floor(centre - radius - 0.5)) + 1;
        std::int64_t hi = std::int64_t(std::ceil(centre + radius - 0.5)) - 1;
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, std::int64_t(src) - 1);
        if (hi - lo + 1 > t.stride) hi = lo + t.stride - 1;
        double sum = 0;
        int n = 0;
        for (std::int64_t i = lo; i <= hi; ++i, ++n) {
            const double v = 1.0 - std::fabs(double(i) + 0.5 - centre) / radius;
            w[std::size_t(n)] = v > 0 ? v : 0;
            sum += w[std::size_t(n)];
        }
        if (n == 0 || sum <= 0) {  // cannot happen for a sane tent; never divide by zero
            lo = std::clamp<std::int64_t>(std::int64_t(centre), 0, std::int64_t(src) - 1);
            n = 1;
            w[0] = sum = 1;
        }
        std::int16_t* out = &t.weights[std::size_t(o) * std::size_t(t.stride)];
        std::int32_t total = 0;
        int biggest = 0;
        for (int k = 0; k < n; ++k) {
            out[k] = std::int16_t(std::lround(w[std::size_t(k)] / sum * kOne));
            total += out[k];
            if (out[k] > out[biggest]) biggest = k;
        }
        out[biggest] = std::int16_t(out[biggest] + (kOne - total));
        // Every destination pixel gets the same even number of taps (`fixed`) when the source
        // allows, so the kernels work in pairs with loops of a fixed length: the window is
        // widened with weight-0 neighbours on whichever side the source goes on.
        while (n < t.fixed && hi + 1 < std::int64_t(src)) {
            out[n++] = 0;
            ++hi;
        }
        while (n < t.fixed && lo > 0) {
            std::memmove(out + 1, out, std::size_t(n) * sizeof *out);
            out[0] = 0;
            --lo;
            ++n;
        }
        t.first[o] = std::uint32_t(lo);
        t.count[o] = std::uint32_t(n);
    }
    t.uniform = t.fixed % 2 == 0;
    for (std::uint32_t c : t.count) t.uniform = t.uniform && int(c) == t.fixed;
    t.pair_stride = (t.stride + 1) / 2;
    t.pairs.assign(std::size_t(dst) * std::size_t(t.pair_stride), 0);
    for (std::uint32_t o = 0; o < dst; ++o) {
        const std::int16_t* w = &t.weights[std::size_t(o) * std::size_t(t.stride)];
        for (std::uint32_t k = 0; k < t.count[o]; k += 2) {
            const std::int16_t second = k + 1 < t.count[o] ? w[k + 1] : 0;
            t.pairs[std::size_t(o) * std::size_t(t.pair_stride) + k / 2] =
                std::int32_t(std::uint16_t(w[k])) | (std::int32_t(std::uint16_t(second)) << 16);
        }
    }
    return t;
}

inline std::uint8_t clamp_byte(std::int32_t v) {
    v = (v + kHalf) >> kShift;
    return std::uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline __m128i weight_pair(std::int16_t a, std::int16_t b) {
    return _mm_set1_epi32(std::int32_t(std::uint16_t(a)) | (std::int32_t(std::uint16_t(b)) << 16));
}

// dst[i] = sum over k of rows[k][i] * w[k], for i < n. `rows` holds an even number of
// pointers (the last may repeat a row whose weight in `pairs` is 0).
void vertical_row(const std::uint8_t* const* rows, const std::int16_t* w, const std::int32_t* pairs,
                  std::uint32_t count, std::size_t n, std::uint8_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi32(kHalf);
    const std::uint32_t npairs = (count + 1) / 2;
    __m128i wps[64];
    const bool vector = npairs <= 64;
    for (std::uint32_t j = 0; vector && j < npairs; ++j) wps[j] = _mm_set1_epi32(pairs[j]);
    std::size_t i = 0;
    for (; vector && i + 16 <= n; i += 16) {
        __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        for (std::uint32_t j = 0; j < npairs; ++j) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * j] + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * j + 1] + i));
            const __m128i wp = wps[j];
            const __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
            acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wp));
            acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wp));
            acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wp));
            acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wp));
        }
        acc0 = _mm_srai_epi32(_mm_add_epi32(acc0, half), kShift);
        acc1 = _mm_srai_epi32(_mm_add_epi32(acc1, half), kShift);
        acc2 = _mm_srai_epi32(_mm_add_epi32(acc2, half), kShift);
        acc3 = _mm_srai_epi32(_mm_add_epi32(acc3, half), kShift);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc0, acc1), _mm_packs_epi32(acc2, acc3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
    }
    for (; i < n; ++i) {
        std::int32_t acc = 0;
        for (std::uint32_t k = 0; k < count; ++k) acc += std::int32_t(rows[k][i]) * w[k];
        dst[i] = clamp_byte(acc);
    }
}

// One row of 4-byte pixels with NP pairs of taps for every destination pixel.
template <int NP>
void horizontal_row4_fixed(const std::uint8_t* src, const Taps& t, std::uint32_t width, std::uint8_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi32(kHalf);
    const std::int32_t* wp = t.pairs.data();
    const std::size_t ps = std::size_t(t.pair_stride);
    for (std::uint32_t o = 0; o < width; ++o, wp += ps) {
        const std::uint8_t* p = src + std::size_t(t.first[o]) * 4;
        __m128i acc = half;
        for (int j = 0; j < NP; ++j) {
            const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j * 8));
            const __m128i il = _mm_unpacklo_epi8(x, _mm_srli_si128(x, 4));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(il, zero), _mm_set1_epi32(wp[j])));
        }
        acc = _mm_srai_epi32(acc, kShift);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc, zero), zero);
        const std::int32_t out = _mm_cvtsi128_si32(packed);
        std::memcpy(dst + std::size_t(o) * 4, &out, 4);
    }
}

// One row of 4-byte pixels: two neighbouring source pixels are one 8-byte load.
void horizontal_row4(const std::uint8_t* src, const Taps& t, std::uint32_t width, std::uint8_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi32(kHalf);
    for (std::uint32_t o = 0; o < width; ++o) {
        const std::int16_t* w = &t.weights[std::size_t(o) * std::size_t(t.stride)];
        const std::uint8_t* p = src + std::size_t(t.first[o]) * 4;
        const std::uint32_t count = t.count[o];
        __m128i acc = zero;
        const std::int32_t* wp = &t.pairs[std::size_t(o) * std::size_t(t.pair_stride)];
        std::uint32_t k = 0;
        for (; k + 1 < count; k += 2) {
            const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * 4));
            const __m128i il = _mm_unpacklo_epi8(x, _mm_srli_si128(x, 4));  // c0 of both, c1 of both...
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(il, zero), _mm_set1_epi32(wp[k / 2])));
        }
        if (k < count) {
            std::int32_t one;
            std::memcpy(&one, p + k * 4, 4);
            const __m128i il = _mm_unpacklo_epi8(_mm_cvtsi32_si128(one), zero);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(il, zero), weight_pair(w[k], 0)));
        }
        acc = _mm_srai_epi32(_mm_add_epi32(acc, half), kShift);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc, zero), zero);
        const std::int32_t out = _mm_cvtsi128_si32(packed);
        std::memcpy(dst + std::size_t(o) * 4, &out, 4);
    }
}

template <int C>
void horizontal_row(const std::uint8_t* src, const Taps& t, std::uint32_t width, std::uint8_t* dst) {
    for (std::uint32_t o = 0; o < width; ++o) {
        const std::int16_t* w = &t.weights[std::size_t(o) * std::size_t(t.stride)];
        const std::uint8_t* p = src + std::size_t(t.first[o]) * C;
        std::int32_t acc[C] = {};
        for (std::uint32_t k = 0; k < t.count[o]; ++k)
            for (int c = 0; c < C; ++c) acc[c] += std::int32_t(p[k * C + c]) * w[k];
        for (int c = 0; c < C; ++c) dst[std::size_t(o) * C + c] = clamp_byte(acc[c]);
    }
}

void horizontal(const std::uint8_t* src, const Taps& t, int channels, std::uint32_t width, std::uint8_t* dst) {
    switch (channels) {
        case 4:
            if (t.uniform && t.fixed == 2) horizontal_row4_fixed<1>(src, t, width, dst);
            else if (t.uniform && t.fixed == 4) horizontal_row4_fixed<2>(src, t, width, dst);
            else if (t.uniform && t.fixed == 6) horizontal_row4_fixed<3>(src, t, width, dst);
            else if (t.uniform && t.fixed == 8) horizontal_row4_fixed<4>(src, t, width, dst);
            else horizontal_row4(src, t, width, dst);
            break;
        case 3: horizontal_row<3>(src, t, width, dst); break;
        case 2: horizontal_row<2>(src, t, width, dst); break;
        default: horizontal_row<1>(src, t, width, dst); break;
    }
}

bool row_opaque(const std::uint8_t* s, std::uint32_t w) {
    std::uint32_t all = 0xFFFFFFFFu;
    for (std::uint32_t i = 0; i < w; ++i) {
        std::uint32_t px;
        std::memcpy(&px, s + std::size_t(i) * 4, 4);
        all &= px;
    }
    return (all >> 24) == 255;  // byte 3, alpha, on a little-endian machine
}

void overlay_row(std::uint8_t* d, const std::uint8_t* s, std::uint32_t w, bool opaque) {
    if (opaque) {  // the usual case: a screen is opaque
        if (w == 0) return;
        // Two pixels at a time: eight bytes in, six kept; the two extra bytes written are
        // overwritten by the next pair, and the last pixels go byte by byte.
        std::uint32_t i = 0;
        for (; i + 3 < w; i += 2) {
            std::uint64_t two;
            std::memcpy(&two, s + std::size_t(i) * 4, 8);
            const std::uint64_t packed = (two & 0xFFFFFFull) | ((two >> 8) & 0xFFFFFF000000ull);
            std::memcpy(d + std::size_t(i) * 3, &packed, 8);
        }
        for (; i < w; ++i) std::memcpy(d + std::size_t(i) * 3, s + std::size_t(i) * 4, 3);
        return;
    }
    for (std::uint32_t i = 0; i < w; ++i, s += 4, d += 3) {
        const std::uint32_t a = s[3];
        if (a == 255) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        } else if (a != 0) {
            const std::uint32_t na = 255 - a;
            for (int c = 0; c < 3; ++c) d[c] = std::uint8_t((s[c] * a + d[c] * na + 127) / 255);
        }
    }
}

}  // namespace

void fill_pixels(std::uint8_t* dst, std::size_t n, int channels, const std::uint8_t* fill) {
    if (n == 0) return;
    bool same = true;
    for (int c = 1; c < channels; ++c) same = same && fill[c] == fill[0];
    if (same) {
        std::memset(dst, fill[0], n * std::size_t(channels));
        return;
    }
    std::memcpy(dst, fill, std::size_t(channels));
    std::size_t done = 1;
    while (done < n) {  // doubling copies
        const std::size_t m = std::min(done, n - done);
        std::memcpy(dst + done * channels, dst, m * channels);
        done += m;
    }
}

Image make_image(std::uint32_t width, std::uint32_t height, int channels, const std::uint8_t* fill) {
    Image img;
    img.width = width;
    img.height = height;
    img.channels = channels;
    const std::size_t rb = img.row_bytes();
    if (height != 0 && rb > (SIZE_MAX >> 1) / height) throw std::bad_alloc();
    img.pixels.resize(rb * height);
    if (fill) fill_pixels(img.pixels.data(), std::size_t(width) * height, channels, fill);
    return img;
}

std::uint32_t scaled_height(std::uint32_t height, std::uint32_t new_width, std::uint32_t width) {
    const double h = double(height) * double(new_width) / double(width);
    double r = std::round(h);  // halves away from zero
    if (!(r >= 0)) r = 0;
    if (r > 4294967295.0) r = 4294967295.0;
    const std::uint32_t v = std::uint32_t(r);
    return v == 0 ? 1 : v;
}

Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height) {
    if (width == src.width && height == src.height) return src;
    const int c = src.channels;
    Image out = make_image(width, height, c);
    const bool vertical = height != src.height, horizontal_too = width != src.width;
    const Taps tv = vertical ? make_taps(src.height, height) : Taps{};
    const Taps th = horizontal_too ? make_taps(src.width, width) : Taps{};
    Bytes row(vertical && horizontal_too ? src.row_bytes() : 0);
    std::vector<const std::uint8_t*> rows(std::size_t(std::max(tv.stride, 1)) + 1);
    for (std::uint32_t o = 0; o < height; ++o) {
        const std::uint8_t* line = src.row(o);
        if (vertical) {
            const std::uint32_t n = tv.count[o];
            for (std::uint32_t k = 0; k < n; ++k) rows[k] = src.row(tv.first[o] + k);
            rows[n] = rows[n - 1];  // partner of an odd last tap; its weight is 0
            std::uint8_t* target = horizontal_too ? row.data() : out.row(o);
            vertical_row(rows.data(), &tv.weights[std::size_t(o) * std::size_t(tv.stride)],
                         &tv.pairs[std::size_t(o) * std::size_t(tv.pair_stride)], n, src.row_bytes(), target);
            line = target;
        }
        if (horizontal_too) horizontal(line, th, c, width, out.row(o));
    }
    return out;
}

Image fit_to_max_width(Image img) {
    if (img.width <= MAX_MONITOR_WIDTH) return img;
    const std::uint32_t h = scaled_height(img.height, MAX_MONITOR_WIDTH, img.width);
    return resize_triangle(img, MAX_MONITOR_WIDTH, h);
}

void overlay(Image& canvas, const Image& rgba, std::uint32_t x, std::uint32_t y) {
    if (x >= canvas.width || y >= canvas.height) return;
    const std::uint32_t w = std::min(rgba.width, canvas.width - x);
    const std::uint32_t h = std::min(rgba.height, canvas.height - y);
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint8_t* s = rgba.row(r);
        overlay_row(canvas.row(y + r) + std::size_t(x) * 3, s, w, row_opaque(s, w));
    }
}

void draw_band(Image& canvas, const Image& rgba, std::uint32_t x, const std::uint8_t* fill) {
    if (x >= canvas.width) return;
    const std::uint32_t w = std::min(rgba.width, canvas.width - x);
    for (std::uint32_t r = 0; r < canvas.height; ++r) {
        std::uint8_t* d = canvas.row(r) + std::size_t(x) * 3;
        if (r >= rgba.height) {
            fill_pixels(d, w, 3, fill);
            continue;
        }
        const std::uint8_t* s = rgba.row(r);
        const bool opaque = row_opaque(s, w);
        if (!opaque) fill_pixels(d, w, 3, fill);
        overlay_row(d, s, w, opaque);
    }
}

}  // namespace corvane::capture
