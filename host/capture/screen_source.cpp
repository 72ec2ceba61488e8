#include "capture/screen_source.hpp"

#include "capture/x11_source.hpp"

namespace corvane::capture {

namespace {
// Never destroyed: a screenshot still running on a worker while the process ends asks for it.
ScreenSourceProvider& provider_slot() {
    static auto* p = new ScreenSourceProvider;
    return *p;
}
}  // namespace

ScreenSourceProvider screen_source_provider() {
    if (provider_slot()) return provider_slot();
    return [] { return kept_x11_source(); };
}

ScreenSourceProvider set_screen_source_provider(ScreenSourceProvider provider) {
    ScreenSourceProvider old = screen_source_provider();
    provider_slot() = std::move(provider);
    return old;
}

}  // namespace corvane::capture
