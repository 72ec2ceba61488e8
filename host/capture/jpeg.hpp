#pragma once
// JPEG encoding of an 8-bit RGB image, always with the same settings: baseline sequential,
// JFIF header with a 1:1 pixel density and no unit, three components (Y, Cb, Cr) all sampled
// 1x1, the standard quantisation tables scaled by the IJG quality rule, the standard Huffman
// tables (no optimised tables), and no other markers.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/image.hpp"

namespace corvane::capture {

inline constexpr int IMAGE_JPEG_QUALITY = 72;
inline constexpr int THUMB_JPEG_QUALITY = 70;

// The largest width or height the encoder accepts.
inline constexpr std::uint32_t JPEG_MAX_SIDE = 65500;

// The encoder's own error text.
struct JpegError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Encodes `rgb` (3 channels) at `quality` (1..100). Throws JpegError with the encoder's text.
Bytes jpeg(const Image& rgb, int quality);

// How many rows the encoder asks for at a time.
inline constexpr std::uint32_t JPEG_BATCH_ROWS = 16;

// Hands the encoder its rows: called for consecutive batches from the top, each of
// min(JPEG_BATCH_ROWS, rows left) rows starting at `first` (a multiple of JPEG_BATCH_ROWS), it
// puts a pointer to each row in `rows`. Those rows must stay readable until the next call (or
// until the encoder returns); the rows of earlier batches are done with. May throw: the encoder
// stops and passes the exception on.
using JpegRowSource = std::function<void(std::uint32_t first, std::uint32_t n, const std::uint8_t** rows)>;

// The same encoding as jpeg() for a picture of width x height handed over in batches, with
// `channels` bytes a pixel: 3 (RGB) or 4 (RGB and an ignored byte; the same file as RGB).
Bytes jpeg_rows(std::uint32_t width, std::uint32_t height, int channels, int quality, const JpegRowSource& source);

}  // namespace corvane::capture
