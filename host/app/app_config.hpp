#pragma once
// The application configuration: who the application is, its one window, the embedded page
// files, the window icon, the page's permission set and the self-updater's settings. Built once
// at start-up on its own thread and fixed for the life of the process.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace corvane {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    int width = 384;   // inner size, logical pixels
    int height = 600;
    bool center = true;
    bool resizable = false;
    bool maximizable = false;
    bool decorations = false;
};

struct UpdaterConfig {
    std::string endpoint;  // the one manifest address
    std::string pubkey;    // Base64 of a minisign public-key file
};

struct AppConfig {
    std::string product_title;
    std::string version;
    std::string identifier;
    WindowConfig window;
    std::map<std::string, std::string_view> page_files;  // "/index.html" -> Brotli stream
    std::string_view icon_rgba;                           // 32 x 32 x 4 bytes
    std::set<std::string> permissions;                    // allowed shell operations
    UpdaterConfig updater;
};

// Builds the configuration; throws std::runtime_error when an embedded part is missing or broken.
AppConfig build_app_config();

// The shell operations the page may call ("window|minimize", ...): exactly the allow-list.
const std::set<std::string>& page_permissions();

// Decodes one Brotli stream; throws std::runtime_error on a corrupt stream.
std::string brotli_decode(std::string_view compressed);

}  // namespace corvane
