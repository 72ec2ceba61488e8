#pragma once
// Demo data: two members, three workspaces (owned, member with a seat, member without one, in
// different time zones), projects and an active tracking guide. Safe to run again.
#include <ostream>

#include "app.hpp"

namespace devserver {

struct SeedIds {
    static constexpr const char* demo_user = "d0000000-0000-4000-8000-000000000001";
    static constexpr const char* other_user = "d0000000-0000-4000-8000-000000000002";
    static constexpr const char* owned_ws = "a0000000-0000-4000-8000-000000000001";
    static constexpr const char* seat_ws = "a0000000-0000-4000-8000-000000000002";
    static constexpr const char* no_seat_ws = "a0000000-0000-4000-8000-000000000003";
};

void seed(App& app, std::ostream& out);

}  // namespace devserver
