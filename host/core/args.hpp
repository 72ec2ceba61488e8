#pragma once
// Reading a command's arguments from the page's argument object.
//
// Keys are read one at a time in the command's reading order; the first key that is missing or
// of the wrong type stops the command before its body does anything, with the shell's
// invalid-argument error naming the key (see dispatch_command). Keys a command does not read
// are ignored.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace corvane {

// Raised while reading an argument; dispatch turns it into the invalid-argument error text.
struct ArgError {
    std::string key;
    std::string reason;
};

// A short description of a JSON value for error texts ("null", "string \"x\"", "integer `3`").
std::string describe_json(const Json& v);

class Args {
public:
    explicit Args(Json obj) : obj_(std::move(obj)) {}

    // A text; null and every other type are refused.
    std::string text(const char* key) const;
    // An array whose members are all texts.
    std::vector<std::string> texts(const char* key) const;

    // Any other type: `convert` reads the raw value and throws a std::exception whose what()
    // is the reader's reason (for a record, the name of the first missing field, say).
    template <class F>
    auto convert(const char* key, F&& convert) const -> decltype(convert(std::declval<const Json&>())) {
        const Json& v = require(key);
        try {
            return convert(v);
        } catch (const ArgError&) {
            throw;
        } catch (const std::exception& e) {
            throw ArgError{key, e.what()};
        }
    }

    const Json& raw() const { return obj_; }

private:
    const Json& require(const char* key) const;
    Json obj_;
};

}  // namespace corvane
