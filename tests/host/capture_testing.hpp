#pragma once
// Helpers shared by the capture tests: reading JPEG files back and walking their markers.
#include <turbojpeg.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::test {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Decoded {
    int width = 0, height = 0, subsamp = -1;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

// Decodes with TurboJPEG, an encoder-independent read of the stream.
template <class Buffer>
Decoded decode_jpeg(const Buffer& bytes) {
    tjhandle h = tjInitDecompress();
    Decoded d;
    int cs = 0;
    if (tjDecompressHeader3(h, bytes.data(), (unsigned long)bytes.size(), &d.width, &d.height, &d.subsamp, &cs) != 0) {
        std::string e = tjGetErrorStr2(h);
        tjDestroy(h);
        throw std::runtime_error("not a JPEG: " + e);
    }
    d.rgb.resize(std::size_t(d.width) * d.height * 3);
    if (tjDecompress2(h, bytes.data(), (unsigned long)bytes.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB,
                      TJFLAG_ACCURATEDCT) != 0) {
        std::string e = tjGetErrorStr2(h);
        tjDestroy(h);
        throw std::runtime_error("cannot decode: " + e);
    }
    tjDestroy(h);
    return d;
}

inline Decoded decode_jpeg_file(const std::filesystem::path& p) { return decode_jpeg(read_bytes(p)); }

// One marker segment of a JPEG stream up to the first scan: its code (0xC0, 0xDB, ...) and body.
struct Segment {
    std::uint8_t marker;
    std::vector<std::uint8_t> body;
};

template <class Buffer>
std::vector<Segment> segments_before_scan(const Buffer& b) {
    std::vector<Segment> out;
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) throw std::runtime_error("no SOI");
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        if (b[i] != 0xFF) throw std::runtime_error("marker expected");
        const std::uint8_t m = b[i + 1];
        const std::size_t len = (std::size_t(b[i + 2]) << 8) | b[i + 3];
        if (len < 2 || i + 2 + len > b.size()) throw std::runtime_error("bad segment length");
        out.push_back({m, std::vector<std::uint8_t>(b.begin() + i + 4, b.begin() + i + 2 + len)});
        if (m == 0xDA) break;
        i += 2 + len;
    }
    return out;
}

}  // namespace corvane::test
