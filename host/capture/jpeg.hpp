#pragma once
// JPEG encoding of an 8-bit RGB image, always with the same settings: baseline sequential,
// JFIF header with a 1:1 pixel density and no unit, three components (Y, Cb, Cr) all sampled
// 1x1, the standard quantisation tables scaled by the IJG quality rule, the standard Huffman
// tables (no optimised tables), and no other markers.
#include <cstdint>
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

}  // namespace corvane::capture
