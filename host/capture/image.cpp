// The resampler is separable and streams one destination row at a time: the source rows under
// that row's vertical tent are combined into one row buffer, which the horizontal tent then
// reduces into the destination. Weights are 14-bit fixed point summing to exactly 1 for every
// destination pixel, so flat areas stay flat. The inner loops use SSE2 (every x86-64 has it):
// bytes widened to 16 bits, two taps at a time through one multiply-add.
#include "capture/image.hpp"

#include <emmintrin.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace corvane::capture {

namespace {

// Runs work(0) .. work(n - 1), on n - 1 extra threads and the caller's; whatever threads can't
// be had run on the caller's.
template <class Work>
void run_shared(unsigned n, const Work& work) {
    std::vector<std::thread> pool;
    pool.reserve(n);  // so that only starting a thread can fail below
    unsigned next = 1;
    try {
        for (; next < n; ++next) pool.emplace_back(work, next);
    } catch (const std::system_error&) {
    }
    work(0u);
    for (unsigned k = next; k < n; ++k) work(k);
    for (std::thread& t : pool) t.join();
}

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
    // For the AVX2 kernel, when `uniform` and `fixed` is a multiple of 4 up to 32: for every two
    // destination pixels o, o + 1 and every pair j, eight words: pair j of o four times, then
    // pair j of o + 1 four times.
    std::vector<std::int32_t> wide;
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
    const int np = t.fixed / 2;
    const bool wide = t.uniform && t.fixed % 4 == 0 && t.fixed <= 32;
    t.pairs.assign(std::size_t(dst) * std::size_t(t.pair_stride), 0);
    for (std::uint32_t o = 0; o < dst; ++o) {
        const std::int16_t* w = &t.weights[std::size_t(o) * std::size_t(t.stride)];
        for (std::uint32_t k = 0; k < t.count[o]; k += 2) {
            const std::int16_t second = k + 1 < t.count[o] ? w[k + 1] : 0;
            t.pairs[std::size_t(o) * std::size_t(t.pair_stride) + k / 2] =
                std::int32_t(std::uint16_t(w[k])) | (std::int32_t(std::uint16_t(second)) << 16);
        }
    }
    if (wide) {
        t.wide.assign(std::size_t(dst / 2) * std::size_t(np) * 8, 0);
        for (std::uint32_t o = 0; o + 1 < dst; o += 2)
            for (int j = 0; j < np; ++j)
                for (int half = 0; half < 2; ++half)
                    for (int q = 0; q < 4; ++q)
                        t.wide[(std::size_t(o / 2) * std::size_t(np) + std::size_t(j)) * 8 + std::size_t(half) * 4 + q] =
                            t.pairs[std::size_t(o + half) * std::size_t(t.pair_stride) + std::size_t(j)];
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

// vertical_row's vector loop 32 bytes at a time for NP pairs of taps (0: any number up to 64);
// answers how many bytes it did. With NP fixed the loop over the taps unrolls and the row
// pointers and weights stay in registers.
template <int NP>
__attribute__((target("avx2"))) std::size_t vertical_avx2(const std::uint8_t* const* rows, const std::int32_t* pairs,
                                                           std::uint32_t npairs, std::size_t n, std::uint8_t* dst) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi32(kHalf);
    const std::uint32_t np = NP ? std::uint32_t(NP) : npairs;
    __m256i wps[NP ? NP : 64];
    for (std::uint32_t j = 0; j < np; ++j) wps[j] = _mm256_set1_epi32(pairs[j]);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        for (std::uint32_t j = 0; j < np; ++j) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * j] + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * j + 1] + i));
            const __m256i wp = wps[j];
            // Within each 128-bit lane, as the SSE2 loop does; the packs below undo the lane split.
            const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wp));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wp));
            acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wp));
            acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wp));
        }
        acc0 = _mm256_srai_epi32(_mm256_add_epi32(acc0, half), kShift);
        acc1 = _mm256_srai_epi32(_mm256_add_epi32(acc1, half), kShift);
        acc2 = _mm256_srai_epi32(_mm256_add_epi32(acc2, half), kShift);
        acc3 = _mm256_srai_epi32(_mm256_add_epi32(acc3, half), kShift);
        const __m256i packed =
            _mm256_packus_epi16(_mm256_packs_epi32(acc0, acc1), _mm256_packs_epi32(acc2, acc3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), packed);
    }
    return i;
}

std::size_t vertical_avx2_any(const std::uint8_t* const* rows, const std::int32_t* pairs, std::uint32_t npairs,
                              std::size_t n, std::uint8_t* dst) {
    switch (npairs) {
        case 1: return vertical_avx2<1>(rows, pairs, npairs, n, dst);
        case 2: return vertical_avx2<2>(rows, pairs, npairs, n, dst);
        case 3: return vertical_avx2<3>(rows, pairs, npairs, n, dst);
        case 4: return vertical_avx2<4>(rows, pairs, npairs, n, dst);
        default: return vertical_avx2<0>(rows, pairs, npairs, n, dst);
    }
}

std::atomic<bool> avx2_allowed{true};

bool has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return bool(__builtin_cpu_supports("avx2"));
    }();
    return yes && avx2_allowed.load(std::memory_order_relaxed);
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
    std::size_t i = vector && has_avx2() ? vertical_avx2_any(rows, pairs, npairs, n, dst) : 0;
    for (std::uint32_t j = 0; vector && j < npairs; ++j) wps[j] = _mm_set1_epi32(pairs[j]);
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
void horizontal_row4(const std::uint8_t* src, const Taps& t, std::uint32_t width, std::uint8_t* dst,
                     std::uint32_t from = 0) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi32(kHalf);
    for (std::uint32_t o = from; o < width; ++o) {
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

// Destination pixels o and o + 1 of horizontal_row4_avx2, one in each lane, before the packs.
template <int NQ>
__attribute__((target("avx2"), always_inline)) inline __m256i wide_pair(const std::uint8_t* src, const Taps& t,
                                                                        std::uint32_t o, const std::int32_t* w,
                                                                        __m256i first_pair, __m256i second_pair) {
    const std::uint8_t* p0 = src + std::size_t(t.first[o]) * 4;
    const std::uint8_t* p1 = src + std::size_t(t.first[o + 1]) * 4;
    __m256i acc = _mm256_set1_epi32(kHalf);
    for (int q = 0; q < NQ; ++q) {
        const __m256i x = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 16 * q))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 16 * q)), 1);
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * q));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * q + 8));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(x, first_pair), w0));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(x, second_pair), w1));
    }
    return _mm256_srai_epi32(acc, kShift);
}

// horizontal_row4_fixed with AVX2 for 4 * NQ taps a pixel: two destination pixels in one vector,
// one in each 128-bit lane; every 16 source bytes (four pixels, two pairs of taps) are spread into
// 16-bit words by two byte shuffles.
template <int NQ>
__attribute__((target("avx2"))) void horizontal_row4_avx2(const std::uint8_t* src, const Taps& t, std::uint32_t width,
                                                          std::uint8_t* dst) {
    const __m256i first_pair = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,  //
                                                0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    const __m256i second_pair = _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1,  //
                                                 8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
    const std::int32_t* wp = t.wide.data();
    // Four at a time: pixels o, o + 1 in the lanes of `a`, o + 2, o + 3 in those of `b`; after
    // the packs each lane holds its pixel of `a` in its first four bytes and of `b` in the next.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
    std::uint32_t o = 0;
    for (; o + 3 < width; o += 4, wp += 32 * NQ) {
        const __m256i a = wide_pair<NQ>(src, t, o, wp, first_pair, second_pair), b = wide_pair<NQ>(src, t, o + 2, wp + 16 * NQ, first_pair, second_pair);
        const __m256i words = _mm256_packs_epi32(a, b);
        const __m256i packed = _mm256_packus_epi16(words, words);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + std::size_t(o) * 4),
                         _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(packed, order)));
    }
    if (o + 1 < width) {
        const __m256i acc = wide_pair<NQ>(src, t, o, wp, first_pair, second_pair);
        const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(acc, acc), acc);
        const std::int32_t a = _mm_cvtsi128_si32(_mm256_castsi256_si128(packed));
        const std::int32_t b = _mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1));
        std::memcpy(dst + std::size_t(o) * 4, &a, 4);
        std::memcpy(dst + std::size_t(o) * 4 + 4, &b, 4);
        o += 2;
    }
    if (o < width) horizontal_row4(src, t, width, dst, o);
}

using WideKernel = void (*)(const std::uint8_t*, const Taps&, std::uint32_t, std::uint8_t*);

template <int... NQ>
WideKernel wide_kernel(int nq, std::integer_sequence<int, NQ...>) {
    WideKernel k = nullptr;
    ((nq == NQ + 1 ? (k = horizontal_row4_avx2<NQ + 1>, 0) : 0), ...);
    return k;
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
            if (!t.wide.empty() && has_avx2()) wide_kernel(t.fixed / 4, std::make_integer_sequence<int, 8>())(src, t, width, dst);
            else if (t.uniform && t.fixed == 2) horizontal_row4_fixed<1>(src, t, width, dst);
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

namespace detail {

std::uint8_t* allocate_bytes(std::size_t n, std::size_t& cap) {
    if (n < kMappedBytes) {
        cap = n;
        return new std::uint8_t[n];
    }
    // Whole huge pages, on a huge-page boundary: map one page more than needed and give back
    // the unaligned ends.
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (n > SIZE_MAX - 2 * huge) throw std::bad_alloc();
    const std::size_t len = (n + huge - 1) & ~(huge - 1);
    void* raw = ::mmap(nullptr, len + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge - 1) & ~std::uintptr_t(huge - 1);
    const std::size_t head = aligned - start, tail = huge - head;
    if (head) ::munmap(raw, head);
    if (tail) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    void* p = reinterpret_cast<void*>(aligned);
    ::madvise(p, len, MADV_HUGEPAGE);  // a hint: without huge pages it is ordinary memory
    cap = len;
    return static_cast<std::uint8_t*>(p);
}

void allow_avx2(bool allowed) { avx2_allowed.store(allowed, std::memory_order_relaxed); }

void free_bytes(std::uint8_t* p, std::size_t cap) noexcept {
    if (!p) return;
    if (cap < kMappedBytes) delete[] p;
    else ::munmap(p, cap);
}

}  // namespace detail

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

namespace {

inline std::uint32_t bgrx_pixel(std::uint32_t p) {
    // Little-endian B | G << 8 | R << 16 | X << 24: red and blue change places, green stays,
    // the unused byte becomes an opaque alpha.
    return ((p >> 16) & 0xFF) | ((p & 0xFF) << 16) | (p & 0xFF00) | 0xFF000000u;
}

void bgrx_row_tail(const std::uint8_t* in, std::uint8_t* out, std::uint32_t x, std::uint32_t width) {
    for (; x < width; ++x) {
        std::uint32_t p;
        std::memcpy(&p, in + std::size_t(x) * 4, 4);
        p = bgrx_pixel(p);
        std::memcpy(out + std::size_t(x) * 4, &p, 4);
    }
}

void bgrx_rows_sse2(const std::uint8_t* src, std::size_t stride, std::uint32_t width, std::uint32_t height,
                    std::uint8_t* dst) {
    const __m128i low = _mm_set1_epi32(0xFF), green = _mm_set1_epi32(0xFF00);
    const __m128i alpha = _mm_set1_epi32(std::int32_t(0xFF000000u));
    auto swap = [&](__m128i v) {
        const __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), low);
        const __m128i b = _mm_slli_epi32(_mm_and_si128(v, low), 16);
        return _mm_or_si128(_mm_or_si128(r, b), _mm_or_si128(_mm_and_si128(v, green), alpha));
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = src + std::size_t(y) * stride;
        std::uint8_t* out = dst + std::size_t(y) * width * 4;
        std::uint32_t x = 0;
        for (; x + 8 <= width; x += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + std::size_t(x) * 4));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + std::size_t(x) * 4 + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t(x) * 4), swap(a));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t(x) * 4 + 16), swap(b));
        }
        bgrx_row_tail(in, out, x, width);
    }
}

// One byte shuffle and one OR for eight pixels.
__attribute__((target("avx2"))) void bgrx_rows_avx2(const std::uint8_t* src, std::size_t stride,
                                                     std::uint32_t width, std::uint32_t height, std::uint8_t* dst) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1,  //
                                           2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
    const __m256i alpha = _mm256_set1_epi32(std::int32_t(0xFF000000u));
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = src + std::size_t(y) * stride;
        std::uint8_t* out = dst + std::size_t(y) * width * 4;
        std::uint32_t x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + std::size_t(x) * 4));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + std::size_t(x) * 4 + 32));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t(x) * 4),
                                _mm256_or_si256(_mm256_shuffle_epi8(a, order), alpha));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t(x) * 4 + 32),
                                _mm256_or_si256(_mm256_shuffle_epi8(b, order), alpha));
        }
        bgrx_row_tail(in, out, x, width);
    }
}

using BgrxRows = void (*)(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t, std::uint8_t*);

BgrxRows pick_bgrx_rows() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? bgrx_rows_avx2 : bgrx_rows_sse2;
}

const BgrxRows bgrx_rows = pick_bgrx_rows();

}  // namespace

void bgrx_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* dst) {
    const BgrxRows rows = bgrx_rows;
    // A whole screen is shared out among a few threads: the kernel's zeroing of the fresh
    // destination pages and the copy then both run in parallel.
    const unsigned threads = std::uint64_t(width) * height >= (std::uint64_t(1) << 20)
                                 ? std::clamp(std::thread::hardware_concurrency(), 1u, 4u)
                                 : 1u;
    run_shared(threads, [&](unsigned k) {
        const std::uint32_t y0 = std::uint32_t(std::uint64_t(height) * k / threads);
        const std::uint32_t y1 = std::uint32_t(std::uint64_t(height) * (k + 1) / threads);
        rows(src + std::size_t(y0) * src_stride, src_stride, width, y1 - y0, dst + std::size_t(y0) * width * 4);
    });
}

void own_pixels(Image& img) {
    if (!img.bgrx) return;
    Bytes pixels(std::size_t(img.width) * img.height * 4);
    bgrx_to_rgba(img.bgrx, img.bgrx_stride, img.width, img.height, pixels.data());
    img.pixels = std::move(pixels);
    img.channels = 4;
    img.bgrx = nullptr;
    img.bgrx_stride = 0;
}

void bgrx_to_rgba_sse2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* dst) {
    bgrx_rows_sse2(src, src_stride, width, height, dst);
}

namespace {

// One display's band of the canvas, with what it takes to make any of its rows.
struct BandPlan {
    const Image* src = nullptr;
    std::uint32_t x = 0, width = 0, height = 0;
    bool vertical = false, across = false;
    bool bgrx = false;  // read in place, in the X server's layout: swapped into the canvas, opaque
    Taps tv, th;
};

// Row `o` of the band at its drawn size: the source row itself when no resampling is needed,
// else `out`. `mid` holds a source-wide row; `rows` the vertical taps' row pointers.
const std::uint8_t* band_row(const BandPlan& b, std::uint32_t o, std::uint8_t* mid, std::uint8_t* out,
                             const std::uint8_t** rows) {
    const std::uint8_t* line = b.src->row(o);
    if (b.vertical) {
        const std::uint32_t n = b.tv.count[o];
        for (std::uint32_t k = 0; k < n; ++k) rows[k] = b.src->row(b.tv.first[o] + k);
        rows[n] = rows[n - 1];  // partner of an odd last tap; its weight is 0
        std::uint8_t* target = b.across ? mid : out;
        vertical_row(rows, &b.tv.weights[std::size_t(o) * std::size_t(b.tv.stride)],
                     &b.tv.pairs[std::size_t(o) * std::size_t(b.tv.pair_stride)], n, b.src->row_bytes(), target);
        line = target;
    }
    if (b.across) {
        horizontal(line, b.th, 4, b.width, out);
        line = out;
    }
    return line;
}

// Source-over onto the fill, into opaque 4-byte pixels (the arithmetic of overlay_row).
// Copies w 4-byte pixels and answers whether all of them were opaque.
bool copy_opaque(std::uint8_t* d, const std::uint8_t* s, std::uint32_t w) {
    __m128i all = _mm_set1_epi32(-1);
    std::uint32_t i = 0;
    for (; i + 4 <= w; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + std::size_t(i) * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + std::size_t(i) * 4), v);
        all = _mm_and_si128(all, v);
    }
    std::uint32_t rest = 0xFFFFFFFFu;
    for (; i < w; ++i) {
        std::uint32_t px;
        std::memcpy(&px, s + std::size_t(i) * 4, 4);
        std::memcpy(d + std::size_t(i) * 4, &px, 4);
        rest &= px;
    }
    // Byte 3 of every pixel (alpha, on a little-endian machine) still all ones.
    const int ones = _mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_set1_epi32(-1)));
    return (ones & 0x8888) == 0x8888 && (rest >> 24) == 255;
}

void compose_row(std::uint8_t* d, const std::uint8_t* s, std::uint32_t w, const std::uint8_t* fill4) {
    if (copy_opaque(d, s, w)) return;  // the usual case: a screen is opaque
    for (std::uint32_t i = 0; i < w; ++i, s += 4, d += 4) {
        const std::uint32_t a = s[3];
        if (a == 255) {
            std::memcpy(d, s, 4);
        } else if (a == 0) {
            std::memcpy(d, fill4, 4);
        } else {
            const std::uint32_t na = 255 - a;
            for (int c = 0; c < 3; ++c) d[c] = std::uint8_t((s[c] * a + fill4[c] * na + 127) / 255);
            d[3] = 255;
        }
    }
}

// Drops the fourth byte of every pixel.
void pack_rgb(std::uint8_t* d, const std::uint8_t* s, std::uint32_t w) {
    std::uint32_t i = 0;
    // Two pixels at a time: eight bytes in, six kept; the two extra bytes written are
    // overwritten by the next pair, and the last pixels go byte by byte.
    for (; i + 3 < w; i += 2) {
        std::uint64_t two;
        std::memcpy(&two, s + std::size_t(i) * 4, 8);
        const std::uint64_t packed = (two & 0xFFFFFFull) | ((two >> 8) & 0xFFFFFF000000ull);
        std::memcpy(d + std::size_t(i) * 3, &packed, 8);
    }
    for (; i < w; ++i) std::memcpy(d + std::size_t(i) * 3, s + std::size_t(i) * 4, 3);
}

}  // namespace

struct CanvasRows::Plan {
    std::vector<BandPlan> bands;
    std::uint32_t width = 0, height = 0, thumb_width = 0, thumb_height = 0;
    std::size_t widest_src = 0, widest_band = 0;
    int most_taps = 1;
    std::uint8_t fill4[4] = {};
    bool thumb_across = false, thumb_down = false;
    Taps tth, ttv;
    Image across;  // every canvas row reduced across to the thumbnail's width, 4 bytes a pixel
};

CanvasRows::CanvasRows(const std::vector<Band>& bands, std::uint32_t height, const std::uint8_t* fill,
                       std::uint32_t thumb_width, std::uint32_t thumb_height)
    : plan_(std::make_unique<Plan>()) {
    Plan& pl = *plan_;
    std::uint64_t width = 0;
    for (const Band& b : bands) {
        BandPlan p;
        p.src = b.image;
        p.x = std::uint32_t(width);
        p.width = b.width;
        p.height = b.height;
        p.vertical = b.height != b.image->height;
        p.across = b.width != b.image->width;
        p.bgrx = b.image->bgrx != nullptr;
        if (p.vertical) p.tv = make_taps(b.image->height, b.height);
        if (p.across) p.th = make_taps(b.image->width, b.width);
        pl.most_taps = std::max(pl.most_taps, p.tv.stride);
        pl.widest_src = std::max(pl.widest_src, b.image->row_bytes());
        pl.widest_band = std::max<std::size_t>(pl.widest_band, b.width);
        width += b.width;
        pl.bands.push_back(std::move(p));
    }
    if (width == 0 || width > 0xFFFFFFFFu || height == 0 || thumb_width == 0 || thumb_height == 0)
        throw std::bad_alloc();  // callers check the sizes first; never build a broken canvas
    pl.width = std::uint32_t(width);
    pl.height = height;
    pl.thumb_width = thumb_width;
    pl.thumb_height = thumb_height;
    for (int c = 0; c < 3; ++c) pl.fill4[c] = fill[c];
    pl.fill4[3] = 255;
    pl.thumb_across = thumb_width != pl.width;
    pl.thumb_down = thumb_height != height;
    if (pl.thumb_across) pl.tth = make_taps(pl.width, thumb_width);
    if (pl.thumb_down) pl.ttv = make_taps(height, thumb_height);
    pl.across = make_image(thumb_width, height, 4);
}

CanvasRows::~CanvasRows() = default;

std::uint32_t CanvasRows::width() const { return plan_->width; }
std::uint32_t CanvasRows::height() const { return plan_->height; }

CanvasRows::Scratch CanvasRows::scratch() const {
    Scratch s;
    s.mid.resize(plan_->widest_src);
    s.band.resize(plan_->widest_band * 4);
    s.rows.resize(std::size_t(plan_->most_taps) + 1);
    return s;
}

void CanvasRows::make_row(std::uint32_t y, Scratch& s, std::uint8_t* row) {
    Plan& pl = *plan_;
    for (const BandPlan& b : pl.bands) {
        std::uint8_t* seg = row + std::size_t(b.x) * 4;
        if (y >= b.height) {
            fill_pixels(seg, b.width, 4, pl.fill4);
            continue;
        }
        // Resampling works on each byte of a pixel alike, so a band in the server's layout is
        // resampled as it is and swapped on the way into the canvas.
        const std::uint8_t* line = band_row(b, y, s.mid.data(), s.band.data(), s.rows.data());
        if (b.bgrx) bgrx_rows(line, 0, b.width, 1, seg);
        else compose_row(seg, line, b.width, pl.fill4);
    }
    if (pl.thumb_across) horizontal(row, pl.tth, 4, pl.thumb_width, pl.across.row(y));
    else std::memcpy(pl.across.row(y), row, std::size_t(pl.width) * 4);
}

Image CanvasRows::thumbnail() const {
    const Plan& pl = *plan_;
    if (!pl.thumb_down) return pl.across;
    Image out = make_image(pl.thumb_width, pl.thumb_height, 4);
    std::vector<const std::uint8_t*> rows(std::size_t(std::max(pl.ttv.stride, 1)) + 1);
    for (std::uint32_t o = 0; o < pl.thumb_height; ++o) {
        const std::uint32_t n = pl.ttv.count[o];
        for (std::uint32_t k = 0; k < n; ++k) rows[k] = pl.across.row(pl.ttv.first[o] + k);
        rows[n] = rows[n - 1];
        vertical_row(rows.data(), &pl.ttv.weights[std::size_t(o) * std::size_t(pl.ttv.stride)],
                     &pl.ttv.pairs[std::size_t(o) * std::size_t(pl.ttv.pair_stride)], n, pl.across.row_bytes(),
                     out.row(o));
    }
    return out;
}

Image rgb_from_rgbx(const Image& rgbx) {
    Image out = make_image(rgbx.width, rgbx.height, 3);
    for (std::uint32_t y = 0; y < rgbx.height; ++y) pack_rgb(out.row(y), rgbx.row(y), rgbx.width);
    return out;
}

Canvas compose(const std::vector<Band>& bands, std::uint32_t height, const std::uint8_t* fill,
               std::uint32_t thumb_width, std::uint32_t thumb_height, unsigned threads) {
    CanvasRows maker(bands, height, fill, thumb_width, thumb_height);
    const std::uint32_t W = maker.width();
    Canvas out;
    out.image = make_image(W, height, 3);
    threads = std::max(1u, std::min({threads, height / 64 + 1, 64u}));
    struct Scratch {
        CanvasRows::Scratch rows;
        Bytes row;
    };
    std::vector<Scratch> scratch(threads);
    for (Scratch& s : scratch) {
        s.rows = maker.scratch();
        s.row.resize(std::size_t(W) * 4);
    }
    run_shared(threads, [&](unsigned k) {
        Scratch& s = scratch[k];
        const std::uint32_t y0 = std::uint32_t(std::uint64_t(height) * k / threads);
        const std::uint32_t y1 = std::uint32_t(std::uint64_t(height) * (k + 1) / threads);
        for (std::uint32_t y = y0; y < y1; ++y) {
            maker.make_row(y, s.rows, s.row.data());
            pack_rgb(out.image.row(y), s.row.data(), W);
        }
    });
    out.thumb = rgb_from_rgbx(maker.thumbnail());
    return out;
}

}  // namespace corvane::capture
