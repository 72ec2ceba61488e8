#include "app/app_config.hpp"

#include <brotli/decode.h>

#include <sstream>
#include <stdexcept>

#include "app/identity.hpp"
#include "build_settings.hpp"
#include "shell/embedded.hpp"

namespace corvane {

std::string brotli_decode(std::string_view compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) throw std::runtime_error("out of memory");
    std::string out;
    size_t avail_in = compressed.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    BrotliDecoderResult r;
    do {
        uint8_t buf[16384];
        size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("corrupt Brotli stream");
    return out;
}

static std::set<std::string> parse_permissions(std::string_view text) {
    std::set<std::string> out;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.find('|') == std::string::npos) throw std::runtime_error("bad permission entry: " + line);
        out.insert(line);
    }
    return out;
}

const std::set<std::string>& page_permissions() {
    static const std::set<std::string> perms = parse_permissions(embedded::permissions_txt());
    return perms;
}

AppConfig build_app_config() {
    AppConfig c;
    c.product_title = kProductTitle;
    c.version = kAppVersion;
    c.identifier = kAppIdentifier;
    c.window.title = kProductTitle;
    c.page_files = {
        {"/index.html", embedded::index_html_br()},
        {"/main.js", embedded::main_js_br()},
        {"/styles.css", embedded::styles_css_br()},
    };
    // Every page file must be a whole Brotli stream: a broken build stops here, not in the page.
    for (const auto& [key, br] : c.page_files) {
        try {
            brotli_decode(br);
        } catch (const std::exception& e) {
            throw std::runtime_error("page file " + key + ": " + e.what());
        }
    }
    c.icon_rgba = embedded::icon_rgba();
    if (c.icon_rgba.size() != 32 * 32 * 4)
        throw std::runtime_error("window icon: expected 4096 bytes of RGBA, found " + std::to_string(c.icon_rgba.size()));
    c.permissions = page_permissions();
    c.updater.endpoint = settings::kUpdaterEndpoint;
    c.updater.pubkey = settings::kUpdaterPubkey;
    return c;
}

}  // namespace corvane
