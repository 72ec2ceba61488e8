#include "shell/embedded.hpp"

#define CORVANE_ASSET(name)                                                               \
    extern "C" const char corvane_asset_##name[];                                         \
    extern "C" const char corvane_asset_##name##_end[];                                   \
    std::string_view corvane::embedded::name() {                                          \
        return std::string_view(corvane_asset_##name,                                     \
                                static_cast<size_t>(corvane_asset_##name##_end - corvane_asset_##name)); \
    }


CORVANE_ASSET(index_html_br)
CORVANE_ASSET(main_js_br)
CORVANE_ASSET(styles_css_br)
CORVANE_ASSET(icon_rgba)
CORVANE_ASSET(permissions_txt)
CORVANE_ASSET(bridge_js)
CORVANE_ASSET(opener_js)
CORVANE_ASSET(updater_js)
