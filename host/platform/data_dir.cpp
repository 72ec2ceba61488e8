#include "platform/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "app/identity.hpp"

namespace corvane {

std::filesystem::path data_dir() {
    namespace fs = std::filesystem;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    std::string base = (home && *home) ? home : "";
    if (base.empty()) {
        if (const passwd* pw = getpwuid(getuid())) base = pw->pw_dir;
    }
    return fs::path(base) / ".local" / "share" / kAppIdentifier;
}

}  // namespace corvane
