#include "platform/file_privacy.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "store/fs_util.hpp"

namespace corvane {

namespace {
std::optional<mode_t> g_starting_umask;
}

void make_new_files_private() {
    if (!g_starting_umask) g_starting_umask = ::umask(077);
}

std::optional<mode_t> starting_umask() { return g_starting_umask; }

void secure_data_folder() {
    try {
        const auto dir = fsutil::app_data_dir();
        fsutil::make_dirs(dir);
        fsutil::make_private(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: cannot make the data folder private: %s\n", e.what());
    }
}

}  // namespace corvane
