#pragma once
// Small file helpers shared by the stores. Every failure throws std::runtime_error whose text is
// the operating system's own description of the error (strerror).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::fsutil {

// The system's text for an errno value or error code.
std::string errno_text(int err);

// data_dir(), refused when it is not an absolute path (no home folder is known): the stores
// never fall back to the working folder.
std::filesystem::path app_data_dir();

// Creates a folder and its missing parents, each private to the user (mode 0700); an existing
// folder is fine and is used as it is, anything else in its place is an error.
void make_dirs(const std::filesystem::path& dir);

// Takes read, write and search permission away from the group and others on `root` and on
// everything under it that the user owns; links are not followed. A failure on one entry is
// reported on standard error and does not stop the others. Never throws.
void make_private(const std::filesystem::path& root);

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& file);

// Replaces `file` as one step: writes `data` to a fresh temporary file in the same folder
// (mode `mode` less the umask; 0600 keeps it the user's own), flushes it to disk, renames it
// over `file` and flushes the folder. A crash at any moment leaves either the old file or the complete new one. On failure
// the temporary file is removed and the old file is untouched.
void replace_file(const std::filesystem::path& file, const void* data, std::size_t n, unsigned mode);
inline void replace_file(const std::filesystem::path& file, std::string_view data, unsigned mode) {
    replace_file(file, data.data(), data.size(), mode);
}

// An exclusive advisory lock (flock) on a lock file, created when missing (mode 0600: only the
// user can open it, so no one else can hold the lock), held until the object goes. It keeps
// apart every holder of the same file: other processes, but also other threads of this one,
// since each lock opens the file afresh. Waits for the lock; throws std::runtime_error with the
// system's text when the file can't be opened or locked. The file itself stays, empty: only the
// lock on it means anything.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file);
    // The lock when it is free now; nullopt while another holder has it. Throws as above.
    static std::optional<FileLock> try_lock(const std::filesystem::path& file);
    ~FileLock();
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock& operator=(FileLock&& other) noexcept;  // releases the lock held before

private:
    FileLock() = default;
    int fd_ = -1;
};

}  // namespace corvane::fsutil
