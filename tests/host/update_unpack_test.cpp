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

// Whatever modes a package asks for, no one but the member may change what it installs, and
// nothing runs with another user's or group's rights.
TEST(UpdateUnpack, DropsSetIdBitsAndWritePermissionForOthers) {
    TempDir dir("corvane-unpack");
    struct Case {
        const char* name;
        char type;
        int asked;
        int landed;
    };
    const Case cases[] = {
        {"app", 'd', 0777, 0755},
        {"app/shared", 'd', 0775, 0755},
        {"app/group-only", 'd', 0770, 0750},
        {"app/setgid-folder", 'd', 02777, 0755},
        {"app/sticky", 'd', 01777, 0755},
        {"app/private", 'd', 0700, 0700},
        {"app/everyone.txt", 'f', 0666, 0644},
        {"app/everyone-runs", 'f', 0777, 0755},
        {"app/group-writes", 'f', 0664, 0644},
        {"app/setuid", 'f', 04777, 0755},
        {"app/setgid", 'f', 02755, 0755},
        {"app/read-only", 'f', 0444, 0444},
    };
    std::vector<ArchiveEntry> entries;
    for (const Case& c : cases) entries.push_back({c.name, c.type, c.type == 'f' ? "x" : "", c.asked});
    entries.push_back({"app/implied/file", 'f', "x", 0644});  // a folder the package names only as a parent
    const std::string package = make_tar_gz(entries);
    // With no umask, and with the program's own (its files are private, a bundle it installs is not).
    for (mode_t mask : {0, 077}) {
        const fs::path dest = dir.path() / std::to_string(mask);
        fs::create_directory(dest);
        const mode_t old_mask = ::umask(mask);
        unpack_tar_gz(package, dest);
        ::umask(old_mask);
        for (const Case& c : cases) {
            struct stat st {};
            ASSERT_EQ(::lstat((dest / c.name).c_str(), &st), 0) << c.name;
            EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.landed))
                << c.name << " asked for 0" << std::oct << c.asked << " under umask 0" << mask;
        }
        struct stat st {};
        ASSERT_EQ(::lstat((dest / "app/implied").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "the implied folder under umask 0" << std::oct << mask;
    }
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
