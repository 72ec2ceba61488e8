#pragma once
// Checking for and installing a signed update.
#include "core/answer.hpp"
#include "core/args.hpp"
#include "update/updater.hpp"

namespace corvane::cmd {

// No arguments; use the updater configured from the build settings (update::configured()).
Answer update_available(const Args& args);
Answer run_update(const Args& args);

// The same with the updater's settings given.
// update_available_with: the offered version as text, null when none is offered, or the
// updater's error text. run_update_with: false when none is offered; otherwise downloads,
// verifies and installs it and restarts into the new executable, so it answers only on failure.
Answer update_available_with(const update::Config& config);
Answer run_update_with(const update::Config& config);

}  // namespace corvane::cmd
