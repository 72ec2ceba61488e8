#pragma once
// The answer of one command: a JSON value on success, an error text on failure.
#include <string>
#include <utility>

#include "core/json.hpp"

namespace corvane {

struct Answer {
    bool ok = true;
    Json value;         // the JSON value on success (null for commands without a result)
    std::string error;  // the error text on failure

    static Answer success(Json v = nullptr) { return Answer{true, std::move(v), {}}; }
    static Answer failure(std::string text) { return Answer{false, nullptr, std::move(text)}; }
};

}  // namespace corvane
