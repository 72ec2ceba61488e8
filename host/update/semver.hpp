#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::update {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers; empty for a release
    std::vector<std::string> build;  // build metadata; never takes part in the order
    std::string to_string() const;
};

// Parses a version; nullopt when the text is not a semantic version. A leading "v" is accepted.
std::optional<Version> parse_version(std::string_view text);

// Precedence order: negative, zero or positive as a is lower than, equal to or greater than b.
// Build metadata is ignored; a pre-release is lower than its release; pre-release identifiers
// compare numerically when both are numeric, as text otherwise, numeric before alphanumeric,
// and a shorter list that is a prefix of a longer one is lower.
int compare(const Version& a, const Version& b);

}  // namespace corvane::update
