#pragma once
// The one error type of the self-updater: its what() is the text the update commands answer.
#include <stdexcept>
#include <string>

namespace corvane::update {

struct UpdateError : std::runtime_error {
    explicit UpdateError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace corvane::update
