#pragma once
// Where the built programs and the sources are, and a fresh data folder for each test.
#include <filesystem>
#include <string>

namespace corvane::test {

std::filesystem::path build_dir();
std::filesystem::path source_dir();
std::filesystem::path tracker_exe();  // build/host/corvane-tracker
std::filesystem::path hostctl_exe();  // build/host/corvane-hostctl

// A new empty folder under the system's temporary folder, removed when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "corvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets XDG_DATA_HOME to a fresh folder for the lifetime of the object (restored after);
// data() is the application's data folder inside it (not created).
class ScopedDataHome {
public:
    ScopedDataHome();
    ~ScopedDataHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path data() const;

private:
    TempDir dir_;
    std::string old_;
    bool had_old_ = false;
};

// Runs a command line through /bin/sh, returning its exit status, with stdout in `out`.
int run_capture(const std::string& command, std::string* out = nullptr);

}  // namespace corvane::test
