#pragma once
// Opens addresses in the member's default browser or mail program (xdg-open).
#include <string>
#include <string_view>

namespace corvane {

// Only http://, https://, mailto: and tel: addresses may be opened (scheme case ignored).
bool opener_allows(std::string_view url);

// Starts the system's default handler for the address; returns an error text, empty on success.
std::string open_url(const std::string& url);

}  // namespace corvane
