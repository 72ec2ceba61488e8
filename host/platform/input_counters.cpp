#include "platform/input_counters.hpp"

#include <mutex>

#include "platform/linux/raw_input_x11.hpp"

namespace corvane {

namespace {
constexpr bool is_wheel(int button) { return button >= 4 && button <= 7; }
constexpr std::uint32_t bit(int button) { return button >= 0 && button < 32 ? (1u << button) : 0u; }
}  // namespace

void InputTally::key_press(bool modifier_only) {
    if (!modifier_only) key_.fetch_add(1, std::memory_order_relaxed);
}

void InputTally::button_press(int button) {
    if (button <= 0) return;
    if (!is_wheel(button)) held_ |= bit(button);
    mouse_.fetch_add(1, std::memory_order_relaxed);
}

void InputTally::button_release(int button) { held_ &= ~bit(button); }

void InputTally::motion(bool moves, bool scrolls) {
    if (scrolls) mouse_.fetch_add(1, std::memory_order_relaxed);
    if (moves) move(held_);
}

void InputTally::move_holding(std::uint32_t held) { move(held); }

void InputTally::move(std::uint32_t held) {
    // A drag with only the middle or an extra button held is not counted; with the left or the
    // right button held (whatever else is held) it is.
    const std::uint32_t left_or_right = bit(1) | bit(3);
    const bool other_drag = (held & ~left_or_right) != 0 && (held & left_or_right) == 0;
    if (!other_drag) moves_.fetch_add(1, std::memory_order_relaxed);
}

InputCounts InputTally::counts() const {
    InputCounts c;
    c.mouse = mouse_.load(std::memory_order_relaxed);
    c.key = key_.load(std::memory_order_relaxed);
    c.any = c.mouse + c.key + moves_.load(std::memory_order_relaxed);
    return c;
}

namespace {
InputTally& session_tally() {
    static InputTally tally;
    return tally;
}
}  // namespace

void start_input_counters() {
    static std::once_flag once;
    std::call_once(once, [] { linux_x11::start_raw_input_listener(session_tally()); });
}

InputCounts read_input_counts() { return session_tally().counts(); }

}  // namespace corvane
