// device_info: where the computer's name comes from, and the shape of the answer.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "core/json.hpp"
#include "support/paths.hpp"

using namespace corvane;

namespace {

std::string system_host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

}  // namespace

TEST(DeviceInfo, NameFromTheEnvironmentThenTheHostName) {
    struct Case {
        const char* env;  // `env` arguments
        std::string name;
    };
    const std::string host = system_host_name();
    ASSERT_FALSE(host.empty());
    const Case cases[] = {
        {"COMPUTERNAME=office-pc HOSTNAME=other", "office-pc"},
        {"COMPUTERNAME= HOSTNAME=other", ""},  // set but empty: used as is
        {"-u COMPUTERNAME HOSTNAME=' spaced box '", " spaced box "},  // not trimmed
        {"-u COMPUTERNAME HOSTNAME=", ""},
        {"COMPUTERNAME='Büro – Mac' HOSTNAME=other", "Büro – Mac"},
        {"COMPUTERNAME=\"$(printf 'bad\\377')\" HOSTNAME=fallback", "fallback"},  // not UTF-8: as if unset
        {"COMPUTERNAME=\"$(printf 'bad\\377')\" HOSTNAME=\"$(printf '\\377')\"", host},
        {"-u COMPUTERNAME -u HOSTNAME", host},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_EQ(test::run_capture(std::string("env ") + c.env + " '" + test::hostctl_exe().string() + "' device_info", &out),
                  0)
            << c.env;
        // The whole answer, compact and in member order: arch, name, os.
        EXPECT_EQ(out, to_compact(Json{{"arch", "x86_64"}, {"name", c.name}, {"os", "linux"}}) + "\n") << c.env;
    }
}
