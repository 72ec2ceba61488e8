#pragma once
// The files linked into the executable (see embedded_assets.S.in).
#include <string_view>

namespace corvane::embedded {
std::string_view index_html_br();
std::string_view main_js_br();
std::string_view styles_css_br();
std::string_view icon_rgba();
std::string_view permissions_txt();
std::string_view bridge_js();
std::string_view opener_js();
std::string_view updater_js();
}  // namespace corvane::embedded
