// Version order of the update check: only a strictly greater semantic version is an update.
#include <gtest/gtest.h>

#include "update/semver.hpp"

using corvane::update::compare;
using corvane::update::parse_version;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(UpdateSemver, OrdersByPrecedence) {
    struct Case {
        const char *a, *b;
        int expected;
    };
    const Case cases[] = {
        {"0.4.3", "0.4.3", 0},
        {"0.4.4", "0.4.3", 1},
        {"0.4.10", "0.4.9", 1},  // numeric, not textual
        {"0.10.0", "0.9.99", 1},
        {"1.0.0", "0.99.99", 1},
        {"0.4.3-rc.1", "0.4.3", -1},  // a pre-release is lower than its release
        {"0.4.4-beta", "0.4.3", 1},
        {"0.4.3+build.7", "0.4.3", 0},  // build metadata takes no part
        {"0.4.3+b", "0.4.3+a", 0},
        {"v0.5.0", "0.5.0", 0},
        // The chain from the semantic-versioning rules.
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric before alphanumeric
        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-beta", "1.0.0-beta.2", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},  // numeric identifiers compare as numbers
        {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-Z", "1.0.0-a", -1},  // ASCII order
        {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
    };
    for (const Case& c : cases) {
        auto a = parse_version(c.a), b = parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " / " << c.b;
        EXPECT_EQ(sign(compare(*a, *b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(compare(*b, *a)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(UpdateSemver, RefusesWhatIsNotASemanticVersion) {
    for (const char* text : {"", "0.4", "0.4.3.1", "00.4.3", "0.04.3", "0.4.3-", "0.4.3+", "0.4.3-01",
                             "0.4.3-a..b", "0.4.3-a_b", "a.b.c", "0.4.3 ", " 0.4.3", "-1.0.0", "0.4.x",
                             "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
    // Leading zeros are allowed in build metadata and in alphanumeric pre-release identifiers.
    for (const char* text : {"0.4.3+001", "0.4.3-0a", "0.4.3-0", "0.4.3-x-y.1+z-0"})
        EXPECT_TRUE(parse_version(text)) << text;
}

}  // namespace
