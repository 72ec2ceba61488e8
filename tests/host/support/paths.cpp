#include "support/paths.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <stdexcept>

#include "platform/data_dir.hpp"

namespace corvane::test {
namespace fs = std::filesystem;

fs::path build_dir() { return CORVANE_BUILD_DIR; }
fs::path source_dir() { return CORVANE_SOURCE_DIR; }
fs::path tracker_exe() { return build_dir() / "host" / "corvane-tracker"; }
fs::path hostctl_exe() { return build_dir() / "host" / "corvane-hostctl"; }

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedDataHome::ScopedDataHome() : dir_("corvane-data") {
    if (const char* v = getenv("XDG_DATA_HOME")) {
        had_old_ = true;
        old_ = v;
    }
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
}

ScopedDataHome::~ScopedDataHome() {
    if (had_old_) setenv("XDG_DATA_HOME", old_.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

fs::path ScopedDataHome::data() const { return data_dir(); }

int run_capture(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvane::test
