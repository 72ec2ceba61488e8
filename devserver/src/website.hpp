#pragma once
// The website's desktop API (sign-in, consent) and placeholder pages for the links the page opens.
#include "app.hpp"

namespace devserver {

void register_website(App& app, httplib::Server& server);

}  // namespace devserver
