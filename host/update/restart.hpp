#pragma once
// Restarting into the freshly installed executable.
#include <filesystem>
#include <functional>
#include <string>

namespace corvane::update {

// Work that must be done before the process is replaced (start-up registers the release of
// the single-instance lock here, so the restarted program is not taken for a second start).
// A later call replaces the earlier hook.
void set_before_restart(std::function<void()> hook);

// Runs the hook, then replaces this process by `exe`, passing on the arguments and the
// environment this process was started with. Answers only when that fails, with the reason.
std::string restart_into(const std::filesystem::path& exe);

}  // namespace corvane::update
