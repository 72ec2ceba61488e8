// Unpacking update packages: what a package may hold, and what is refused before it lands.
#include <gtest/gtest.h>

#include "update/bundle.hpp"
#include "update/error.hpp"
#include "update_fixture.hpp"

using namespace corvane::test;
using corvane::update::unpack_tar_gz;
using corvane::update::UpdateError;

namespace {

TEST(UpdateUnpack, UnpacksFilesFoldersAndInnerLinks) {
    TempDir dir("corvane-unpack");
    auto entries = bundle_entries("app", "0.5.0");
    entries.push_back({"app/icons/current.png", 'l', "32x32.png"});
    entries.push_back({"app/icons/up.png", 'l', "../icons/32x32.png"});
    entries.push_back({"app/hard.png", 'h', "app/icons/32x32.png"});
    entries.push_back({"./app/./extra//file", 'f', "x"});
    entries.push_back({"app/setuid", 'f', "s", 04755});
    // Links through links, all inside.
    entries.push_back({"app/x", 'l', "icons"});
    entries.push_back({"app/y", 'l', "x/32x32.png"});
    entries.push_back({"app/z", 'l', "x/../y"});
    unpack_tar_gz(make_tar_gz(entries), dir.path());

    const fs::path app = dir.path() / "app";
    EXPECT_EQ(read_file(app / "corvane-tracker"), "#!/bin/sh\necho corvane-tracker 0.5.0\n");
    EXPECT_EQ(fs::status(app / "corvane-tracker").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(fs::read_symlink(app / "icons" / "current.png"), "32x32.png");
    EXPECT_EQ(read_file(app / "icons" / "up.png"), "png 0.5.0");
    EXPECT_EQ(read_file(app / "hard.png"), "png 0.5.0");
    EXPECT_EQ(read_file(app / "extra" / "file"), "x");
    EXPECT_EQ(fs::status(app / "setuid").permissions() & fs::perms::set_uid, fs::perms::none);
    EXPECT_EQ(read_file(app / "y"), "png 0.5.0");
    EXPECT_EQ(read_file(app / "z"), "png 0.5.0");
    EXPECT_TRUE(corvane::update::is_bundle(app));
}

TEST(UpdateUnpack, RefusesEntriesThatLeaveTheFolder) {
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        const char* error_part;
    };
    const Case cases[] = {
        {"absolute path", {{"/tmp/corvane-evil", 'f', "x"}}, "absolute path"},
        {"dot-dot", {{"app/../../corvane-evil", 'f', "x"}}, "`..`"},
        {"dot-dot at the start", {{"../corvane-evil", 'f', "x"}}, "`..`"},
        {"absolute link", {{"app/l", 'l', "/etc/passwd"}}, "leads out"},
        {"link climbing out", {{"app/l", 'l', "../../x"}}, "leads out"},
        {"link then a file through it", {{"app", 'd', ""}, {"app/l", 'l', "."}, {"app/l/../../../x", 'f', "x"}},
         "`..`"},
        {"hard link out", {{"app/h", 'h', "../../etc/passwd"}}, "`..`"},
        {"hard link absolute", {{"app/h", 'h', "/etc/passwd"}}, "absolute path"},
        {"fifo", {{"app/p", 'p', ""}}, "neither a file"},
        {"hard link to a folder", {{"app", 'd', ""}, {"app/h", 'h', "app"}}, "hard link to something"},
        {"hard link to a later file", {{"app/h", 'h', "app/f"}, {"app/f", 'f', "x"}}, "hard link to something"},
        {"the same file twice", {{"app/f", 'f', "first"}, {"app/f", 'f', "second"}}, "twice"},
        // Each link's text stays inside; followed through the other, the second leads out.
        {"chain of links", {{"app/d", 'l', ".."}, {"app/e", 'l', "d/.."}}, "leads out"},
        {"chain at the top", {{"d", 'l', "."}, {"e", 'l', "d/.."}}, "leads out"},
        {"link turned outward by a later link",
         {{"app", 'd', ""}, {"app/e", 'l', "d/x/../../.."}, {"app/d", 'l', "."}},
         "leads out"},
        {"loop of links", {{"app/a", 'l', "b"}, {"app/b", 'l', "a/c"}}, "loop"},
    };
    for (const Case& c : cases) {
        TempDir outer("corvane-unpack");
        fs::path dest = outer.path() / "a" / "b";
        fs::create_directories(dest);
        try {
            unpack_tar_gz(make_tar_gz(c.entries), dest);
            ADD_FAILURE() << c.what << ": unpacked";
        } catch (const UpdateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << c.what << ": " << e.what();
        }
        // Nothing was written outside the destination.
        EXPECT_FALSE(fs::exists(outer.path() / "corvane-evil")) << c.what;
        EXPECT_FALSE(fs::exists(outer.path() / "a" / "corvane-evil")) << c.what;
        EXPECT_FALSE(fs::exists(outer.path() / "x")) << c.what;
    }
}

TEST(UpdateUnpack, RefusesWhatIsNotAGzipTar) {
    std::string good = make_tar_gz(bundle_entries("app", "0.5.0"));
    for (const std::string& bytes : {std::string(), std::string("plain text, not an archive"), good.substr(0, good.size() / 2)}) {
        TempDir dir("corvane-unpack");
        EXPECT_THROW(unpack_tar_gz(bytes, dir.path()), UpdateError) << bytes.size() << " bytes";
    }
}

}  // namespace
