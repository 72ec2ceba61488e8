#pragma once
// Small file helpers shared by the stores. Every failure throws std::runtime_error whose text is
// the operating system's own description of the error (strerror).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::fsutil {

// The system's text for an errno value or error code.
std::string errno_text(int err);

// data_dir(), refused when it is not an absolute path (no home folder is known): the stores
// never fall back to the working folder.
std::filesystem::path app_data_dir();

// Creates a folder and its missing parents with mode 0777 less the umask; an existing folder is
// fine, anything else in its place is an error.
void make_dirs(const std::filesystem::path& dir);

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& file);

// Replaces `file` as one step: writes `data` to a fresh temporary file in the same folder
// (mode `mode` less the umask), flushes it to disk, renames it over `file` and flushes the
// folder. A crash at any moment leaves either the old file or the complete new one. On failure
// the temporary file is removed and the old file is untouched.
void replace_file(const std::filesystem::path& file, const void* data, std::size_t n, unsigned mode);
inline void replace_file(const std::filesystem::path& file, std::string_view data, unsigned mode) {
    replace_file(file, data.data(), data.size(), mode);
}

}  // namespace corvane::fsutil
