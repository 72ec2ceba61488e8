#pragma once
// The per-user application data folder: $XDG_DATA_HOME/com.corvane.tracker, or
// ~/.local/share/com.corvane.tracker when XDG_DATA_HOME is unset or not absolute.
// Resolved afresh on every call; nothing is created here.
#include <filesystem>

namespace corvane {
std::filesystem::path data_dir();
}
