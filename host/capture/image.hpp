#pragma once
// Pixel buffers and the few operations a screenshot needs: reducing a display image to the
// widest size we keep, resampling with a triangle (tent) filter, drawing a display image onto
// the canvas and the size arithmetic for the canvas and the thumbnail.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace corvane::capture {

namespace detail {
// Buffers of at least this size are mapped on their own, aligned for huge pages, and given back
// to the system when freed; smaller ones come from the heap.
inline constexpr std::size_t kMappedBytes = std::size_t(2) << 20;
// Answers a buffer of at least n bytes (n > 0) and sets `cap` to its real size. Throws
// std::bad_alloc.
std::uint8_t* allocate_bytes(std::size_t n, std::size_t& cap);
void free_bytes(std::uint8_t* p, std::size_t cap) noexcept;
// The resampler uses AVX2 where the processor has it and SSE2 otherwise; tests turn AVX2 off to
// hold the two roads against each other.
void allow_avx2(bool allowed);
}  // namespace detail

// A byte buffer for pixels and encoded files. Unlike std::vector it leaves new bytes unset:
// screen-sized buffers are written in full right after they are made, and zeroing them first
// would cost a whole extra pass. Screen-sized buffers are mapped with huge pages where the
// system offers them: a fresh 15 MB picture then costs a handful of page faults instead of
// thousands. Copies are one memcpy.
class Bytes {
public:
    using value_type = std::uint8_t;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    Bytes() = default;
    explicit Bytes(std::size_t n) { resize(n); }
    Bytes(std::initializer_list<std::uint8_t> init) { assign(init.begin(), init.size()); }
    Bytes(const Bytes& o) { assign(o.data(), o.size()); }
    Bytes(Bytes&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    ~Bytes() { clear(); }
    Bytes& operator=(const Bytes& o) {
        if (this != &o) assign(o.data(), o.size());
        return *this;
    }
    Bytes& operator=(Bytes&& o) noexcept {
        if (this != &o) {
            clear();
            p_ = std::exchange(o.p_, nullptr);
            n_ = std::exchange(o.n_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    Bytes& operator=(std::initializer_list<std::uint8_t> init) {
        assign(init.begin(), init.size());
        return *this;
    }

    // Keeps the first min(size, n) bytes; any new ones are unset. Throws std::bad_alloc.
    void resize(std::size_t n) {
        if (n > cap_) {
            std::size_t cap = 0;
            std::uint8_t* p = detail::allocate_bytes(n, cap);
            if (n_) std::memcpy(p, p_, n_);
            detail::free_bytes(p_, cap_);
            p_ = p;
            cap_ = cap;
        }
        n_ = n;
    }
    void assign(const std::uint8_t* src, std::size_t n) {
        if (n > cap_) clear();
        resize(n);
        if (n) std::memcpy(p_, src, n);
    }
    // Empties the buffer and gives its memory back.
    void clear() noexcept {
        detail::free_bytes(p_, cap_);
        p_ = nullptr;
        n_ = cap_ = 0;
    }

    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    std::uint8_t* data() { return p_; }
    const std::uint8_t* data() const { return p_; }
    std::uint8_t& operator[](std::size_t i) { return p_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return p_[i]; }
    std::uint8_t* begin() { return p_; }
    std::uint8_t* end() { return p_ + n_; }
    const std::uint8_t* begin() const { return p_; }
    const std::uint8_t* end() const { return p_ + n_; }

    friend bool operator==(const Bytes& a, const Bytes& b) {
        return a.n_ == b.n_ && (a.n_ == 0 || std::memcmp(a.data(), b.data(), a.n_) == 0);
    }

private:
    std::uint8_t* p_ = nullptr;
    std::size_t n_ = 0;
    std::size_t cap_ = 0;
};

inline constexpr std::uint32_t MAX_MONITOR_WIDTH = 1920;
inline constexpr std::uint32_t THUMB_WIDTH = 480;

// 8-bit pixels with `channels` bytes each (4: red, green, blue, alpha; 3: red, green, blue),
// rows from the top, left to right, no padding between rows.
//
// A display image may instead be read in place, where its source captured it: `bgrx` points at
// its pixels in the X server's layout (blue, green, red, an unused byte: opaque), rows
// `bgrx_stride` bytes apart, and `pixels` is empty. That memory is the source's, good until it
// lists its displays again or ends. Only the canvas makers (compose, CanvasRows) read this form; own_pixels() turns
// it into the usual one.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 4;
    Bytes pixels;
    const std::uint8_t* bgrx = nullptr;
    std::size_t bgrx_stride = 0;

    std::size_t row_bytes() const { return std::size_t(width) * std::size_t(channels); }
    const std::uint8_t* row(std::uint32_t y) const {
        return bgrx ? bgrx + std::size_t(y) * bgrx_stride : pixels.data() + std::size_t(y) * row_bytes();
    }
    // Rows of an image read in place are the source's: not to be written.
    std::uint8_t* row(std::uint32_t y) { return const_cast<std::uint8_t*>(std::as_const(*this).row(y)); }
};

// Gives an image read in place its own RGBA pixels (an image that has them is left alone).
// Throws std::bad_alloc.
void own_pixels(Image& img);

// A new image of the given size; every pixel set to `fill` (its first `channels` bytes), or
// left unset without one. Throws std::bad_alloc when the buffer cannot be had.
Image make_image(std::uint32_t width, std::uint32_t height, int channels, const std::uint8_t* fill = nullptr);

// height * new_width / width in double precision, rounded half away from zero, limited to
// 0..4294967295 and then raised to 1 when it is 0. `width` must not be 0.
std::uint32_t scaled_height(std::uint32_t height, std::uint32_t new_width, std::uint32_t width);

// Resamples to the given size with a separable triangle filter: the tent has a radius of one
// source pixel when enlarging and of one destination pixel (in source pixels) when reducing.
// Same-sized images are copied unchanged. Sizes must be non-zero.
Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height);

// A display image kept as it is when at most MAX_MONITOR_WIDTH wide, else reduced to that width
// (height by scaled_height). Takes the image so the full-size pixels are released on return.
Image fit_to_max_width(Image img);

// Sets `n` pixels of `channels` bytes each to `fill`.
void fill_pixels(std::uint8_t* dst, std::size_t n, int channels, const std::uint8_t* fill);

// Draws an RGBA image over an opaque RGB canvas with its top-left corner at (x, y), by
// source-over compositing: opaque pixels replace the canvas, transparent ones leave it, the
// rest blend. Parts outside the canvas are clipped.
void overlay(Image& canvas, const Image& rgba, std::uint32_t x, std::uint32_t y);

// Copies `height` rows of `width` BGRX pixels (blue, green, red, one unused byte), each row
// `src_stride` bytes after the one before, into packed RGBA rows with alpha 255: the pixel
// layout of an X server's 24-bit screens.
// Uses AVX2 where the processor has it, SSE2 otherwise; bgrx_to_rgba_sse2 is the SSE2 road
// on any processor.
void bgrx_to_rgba(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* dst);
void bgrx_to_rgba_sse2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* dst);

// One display image on the canvas: drawn at the next free column, resampled to width x height
// first when that differs from its own size (fit_to_max_width's arithmetic).
struct Band {
    const Image* image = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Canvas {
    Image image;  // RGB
    Image thumb;  // RGB
};

// The canvas of `bands` side by side from the left, top-aligned, composed over `fill` (3
// bytes) as overlay() would, and its thumbnail of thumb_width x thumb_height. One pass makes
// both: every canvas row is resampled, composed and reduced across for the thumbnail while it is
// in the cache, the rows shared out among up to `threads` threads. The canvas is exactly what
// fit_to_max_width, a filled canvas and overlay() would give; the thumbnail is the canvas
// resampled by the same triangle filter, across before down (resize_triangle goes down first),
// so it may differ from resize_triangle's by a rounding step. Throws std::bad_alloc before any
// work when a buffer cannot be had.
Canvas compose(const std::vector<Band>& bands, std::uint32_t height, const std::uint8_t* fill,
               std::uint32_t thumb_width, std::uint32_t thumb_height, unsigned threads);

// The canvas compose() makes, one row at a time, for callers that hand rows on as they come
// (an encoder fed while the rest is still being made). Rows are opaque 4-byte pixels (red,
// green, blue, 255) and hold exactly what compose() puts in its RGB canvas. Each row is also
// reduced across for the thumbnail; once every row is made, thumbnail() answers the same
// pixels as compose()'s thumbnail, 4 bytes a pixel.
class CanvasRows {
public:
    // What one thread needs to make rows.
    struct Scratch {
        Bytes mid, band;
        std::vector<const std::uint8_t*> rows;
    };
    // Sizes as for compose(). Throws std::bad_alloc when a buffer cannot be had.
    CanvasRows(const std::vector<Band>& bands, std::uint32_t height, const std::uint8_t* fill,
               std::uint32_t thumb_width, std::uint32_t thumb_height);
    ~CanvasRows();
    CanvasRows(const CanvasRows&) = delete;
    CanvasRows& operator=(const CanvasRows&) = delete;

    std::uint32_t width() const;
    std::uint32_t height() const;
    Scratch scratch() const;
    // Writes canvas row y (width() * 4 bytes) to `row`. Different rows may be made on different
    // threads at the same time, each thread with its own scratch.
    void make_row(std::uint32_t y, Scratch& s, std::uint8_t* row);
    // The thumbnail, 4 bytes a pixel, once every row has been made.
    Image thumbnail() const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
};

// The same pixels without their fourth byte.
Image rgb_from_rgbx(const Image& rgbx);

}  // namespace corvane::capture
