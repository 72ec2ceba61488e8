// A test program: the real shell (window "main", page scheme, bridge, permission set) showing a
// test page given on the command line instead of the product's page. Every title the page sets
// is printed on stdout, one line each ("TITLE <text>"), so a test can follow what the page saw.
// With SHELL_PROBE_CAPTURE_GATE set to a folder, every screenshot leaves a file "asked-<n>"
// there as it starts and then waits until the test makes a file "open" there.
#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/app_config.hpp"
#include "capture/x11_source.hpp"
#include "core/task_runtime.hpp"
#include "platform/file_privacy.hpp"
#include "platform/web_engine_memory.hpp"
#include "shell/main_window.hpp"

using namespace corvane;

// The real X11 source, held at its listing until the test opens the gate.
class GatedSource : public capture::ScreenSource {
public:
    explicit GatedSource(std::filesystem::path gate) : gate_(std::move(gate)), real_(capture::kept_x11_source()) {}
    std::vector<capture::DisplayInfo> list_displays() override {
        static std::atomic<int> asked{0};
        std::ofstream(gate_ / ("asked-" + std::to_string(++asked)));
        while (!std::filesystem::exists(gate_ / "open")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return real_->list_displays();
    }
    std::optional<capture::Capture> capture(std::size_t index) override { return real_->capture(index); }

private:
    std::filesystem::path gate_;
    std::unique_ptr<capture::ScreenSource> real_;
};

static std::string compress(const std::string& in) {
    size_t size = BrotliEncoderMaxCompressedSize(in.size());
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
}

static void on_title(GObject* view, GParamSpec*, gpointer) {
    const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    if (t && *t) std::cout << "TITLE " << t << std::endl;
}

// Every load the view starts that fails is printed too ("FAILED <address>"), frames' included.
static void on_resource_failed(WebKitWebResource* resource, GError*, gpointer) {
    const char* uri = webkit_web_resource_get_uri(resource);
    std::cout << "FAILED " << (uri ? uri : "") << std::endl;
}

static void on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
    g_signal_connect(resource, "failed", G_CALLBACK(on_resource_failed), nullptr);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: shell_probe PAGE.html\n";
        return 2;
    }
    use_lean_web_engine_settings(argv);  // as the program does first
    make_new_files_private();
    std::ifstream f(argv[1]);
    std::stringstream ss;
    ss << f.rdbuf();
    static const std::string page = compress(ss.str());
    if (!gtk_init_check(&argc, &argv)) return 3;
    if (const char* gate = std::getenv("SHELL_PROBE_CAPTURE_GATE"))
        capture::set_screen_source_provider([dir = std::filesystem::path(gate)]() -> std::unique_ptr<capture::ScreenSource> {
            return std::make_unique<GatedSource>(dir);
        });
    AppConfig config = build_app_config();
    config.page_files["/index.html"] = page;
    TaskRuntime tasks(2);
    MainWindow window(config, tasks);
    g_signal_connect(window.view(), "notify::title", G_CALLBACK(on_title), nullptr);
    g_signal_connect(window.view(), "resource-load-started", G_CALLBACK(on_resource), nullptr);
    gtk_main();
    std::cout << "EXIT" << std::endl;
    return 0;
}
