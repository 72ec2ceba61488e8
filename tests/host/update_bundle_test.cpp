// Which copy the updater may replace: the installed bundle the program runs from, never a
// build folder. The test runs a copy of itself from such folders and asks it what it found.
#include <gtest/gtest.h>

#include <cstdlib>

#include "build_settings.hpp"
#include "update/updater.hpp"
#include "update_fixture.hpp"

using namespace corvane::test;

namespace {

const char* kExpectVar = "CORVANE_TEST_EXPECT_BUNDLE";

TEST(UpdateBundle, RecognisesTheBundleItRunsFrom) {
    if (const char* expected = std::getenv(kExpectVar)) {
        // Inside a copy started below: report what the updater would replace.
        EXPECT_EQ(corvane::update::configured().bundle.string(), expected);
        return;
    }
    // This test program itself runs from the build folder: nothing to replace.
    corvane::update::Config own = corvane::update::configured();
    EXPECT_TRUE(own.bundle.empty()) << own.bundle;
    EXPECT_EQ(own.endpoint, corvane::settings::kUpdaterEndpoint);
    EXPECT_EQ(own.current_version, corvane::settings::kAppVersion);
    EXPECT_EQ(own.target, "linux-x86_64");
    EXPECT_EQ(own.kind, "app");

    TempDir root("corvane-bundle");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto place = [&](const fs::path& dir, const std::string& marker) {
        fs::create_directories(dir);
        fs::copy_file(self, dir / "corvane-tracker");
        if (!marker.empty()) write_file(dir / ".corvane-bundle", marker);
        return dir / "corvane-tracker";
    };
    fs::path installed = place(root.path() / "opt" / "corvane-tracker", "com.corvane.tracker\n0.4.3\n");
    fs::create_directories(root.path() / "bin");
    fs::create_symlink(installed, root.path() / "bin" / "corvane-tracker");

    struct Case {
        const char* what;
        fs::path exe;
        std::string expected;
    };
    const Case cases[] = {
        {"installed bundle", installed, installed.parent_path().string()},
        {"started through a link", root.path() / "bin" / "corvane-tracker", installed.parent_path().string()},
        {"build folder", place(root.path() / "build" / "host", ""), ""},
        {"marker of another application", place(root.path() / "other", "org.example.other\n"), ""},
    };
    for (const Case& c : cases) {
        std::string out;
        int rc = run_capture(std::string(kExpectVar) + "=" + shell_quote(c.expected) + " " + shell_quote(c.exe.string()) +
                                 " --gtest_filter=UpdateBundle.RecognisesTheBundleItRunsFrom 2>&1",
                             &out);
        EXPECT_EQ(rc, 0) << c.what << "\n" << out;
    }
}

}  // namespace
