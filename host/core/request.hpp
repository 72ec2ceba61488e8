#pragma once
// Reading a request that comes from outside the host (the page's bridge messages, the lines and
// arguments of corvane-hostctl). The JSON value is refused before anything else touches it when
// it is too long or nested too deeply: copying, comparing and writing a JSON value recurse once
// per level, so a value nested tens of thousands of levels deep would overflow the stack.
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "core/json.hpp"

namespace corvane {

// Far beyond any call the page makes (a block is a few kilobytes, nested two levels deep).
inline constexpr std::size_t MAX_REQUEST_BYTES = 16 * 1024 * 1024;
inline constexpr int MAX_REQUEST_DEPTH = 64;

// A request refused for its size or depth; what() is the reason, for the caller to pass on.
struct RequestTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses one request text. Throws RequestTooLarge for a text over MAX_REQUEST_BYTES or a value
// with arrays and objects nested more than MAX_REQUEST_DEPTH levels, and the JSON reader's
// exception for text that is not JSON. Never recurses over the input.
Json parse_request(std::string_view text);

}  // namespace corvane
