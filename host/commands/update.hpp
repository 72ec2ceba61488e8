#pragma once
// Checking for and installing a signed update.
#include "core/answer.hpp"
#include "core/args.hpp"

namespace corvane::cmd {

Answer update_available(const Args& args);
Answer run_update(const Args& args);

}  // namespace corvane::cmd
