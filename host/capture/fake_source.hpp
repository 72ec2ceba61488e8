#pragma once
// A screen source made of plain data, for tests and benchmarks: any list of positions, sizes,
// failed or short captures, with solid colours or given pixels. It records what was asked of it.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/screen_source.hpp"

namespace corvane::capture {

struct FakeDisplay {
    std::optional<std::int32_t> x = 0;
    std::optional<std::int32_t> y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool fails = false;                        // capture() answers nothing
    std::optional<std::size_t> pixel_bytes;    // bytes delivered; default width * height * 4
    std::array<std::uint8_t, 4> colour{0, 0, 0, 255};
    Bytes pixels;                              // used instead of `colour` when not empty
    // `pixels` hold the X server's BGRX layout, rows `bgrx_stride` bytes apart (0: packed), and
    // each capture hands them out in place as the X11 source does (converted to RGBA instead
    // when `pixel_bytes` is set).
    bool bgrx = false;
    std::size_t bgrx_stride = 0;
};

class FakeScreenSource : public ScreenSource {
public:
    explicit FakeScreenSource(std::vector<FakeDisplay> displays, std::optional<std::string> list_error = {});
    // Shares the displays (and their pixels) with other sources instead of copying them.
    explicit FakeScreenSource(std::shared_ptr<const std::vector<FakeDisplay>> displays);

    std::vector<DisplayInfo> list_displays() override;
    std::optional<Capture> capture(std::size_t index) override;

    int listings = 0;                  // calls of list_displays
    std::vector<std::size_t> captured; // indices asked for, in order

private:
    std::shared_ptr<const std::vector<FakeDisplay>> displays_;
    std::optional<std::string> list_error_;
};

}  // namespace corvane::capture
