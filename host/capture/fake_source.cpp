#include "capture/fake_source.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::capture {

FakeScreenSource::FakeScreenSource(std::vector<FakeDisplay> displays, std::optional<std::string> list_error)
    : displays_(std::make_shared<const std::vector<FakeDisplay>>(std::move(displays))),
      list_error_(std::move(list_error)) {}

FakeScreenSource::FakeScreenSource(std::shared_ptr<const std::vector<FakeDisplay>> displays)
    : displays_(std::move(displays)) {}

std::vector<DisplayInfo> FakeScreenSource::list_displays() {
    ++listings;
    if (list_error_) throw ScreenSourceError(*list_error_);
    std::vector<DisplayInfo> out;
    for (const FakeDisplay& d : *displays_) out.push_back({d.x, d.y});
    return out;
}

std::optional<Capture> FakeScreenSource::capture(std::size_t index) {
    captured.push_back(index);
    if (index >= displays_->size()) return std::nullopt;
    const FakeDisplay& d = (*displays_)[index];
    if (d.fails) return std::nullopt;
    Capture c;
    c.width = d.width;
    c.height = d.height;
    const std::size_t full = std::size_t(d.width) * d.height * 4;
    const std::size_t n = d.pixel_bytes.value_or(full);
    if (d.bgrx && !d.pixel_bytes) {  // in place, as the X11 source hands out its captures
        c.bgrx = d.pixels.data();
        c.bgrx_stride = d.bgrx_stride ? d.bgrx_stride : std::size_t(d.width) * 4;
        return c;
    }
    if (d.bgrx) {
        c.pixels.resize(std::max(n, full));
        bgrx_to_rgba(d.pixels.data(), d.bgrx_stride ? d.bgrx_stride : std::size_t(d.width) * 4, d.width, d.height,
                     c.pixels.data());
        c.pixels.resize(n);
        return c;
    }
    if (!d.pixels.empty()) {
        c.pixels.resize(n);
        std::memcpy(c.pixels.data(), d.pixels.data(), std::min(n, d.pixels.size()));
        return c;
    }
    c.pixels.resize(n);
    const std::size_t whole = std::min(n, full) / 4;
    for (std::size_t i = 0; i < whole; ++i) std::memcpy(&c.pixels[i * 4], d.colour.data(), 4);
    return c;
}

}  // namespace corvane::capture
