#pragma once
// The installed application bundle and the unpacking and swapping of a new one.
//
// An installed copy of the program is a folder (the bundle) holding the executable
// corvane-tracker, its icons and the marker file .corvane-bundle, whose first line is the
// application identifier; the release script writes it. A build folder has no marker, so an
// update never replaces one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/fs_util.hpp"

namespace corvane::update {

inline constexpr const char* kBundleMarker = ".corvane-bundle";
inline constexpr const char* kBundleExecutable = "corvane-tracker";

// True when `dir` is an application bundle; otherwise false with the reason in `why`.
bool is_bundle(const std::filesystem::path& dir, std::string* why = nullptr);

// The bundle the running executable belongs to, or an empty path when it runs from elsewhere
// (a build folder, say).
std::filesystem::path running_bundle();

// The error text for a program that runs from no installed bundle.
std::string not_installed_error();

// Unpacks a gzip tar archive into the existing folder `dest`. Refuses absolute names, `..`,
// links that lead out of `dest` (followed through the links the package holds), hard links to
// anything but a file unpacked before them, and entries other than files, folders and links;
// set-id bits and the group's and others' write permission are dropped. Any write, close or
// sync that fails fails the unpack, and what landed on the disk is read back and checked
// against the archive (type, size, content, link target) before it answers. Throws UpdateError.
void unpack_tar_gz(std::string_view package, const std::filesystem::path& dest);

// One install beside a bundle. It holds the member's update lock, `lock_file` (a file of the
// member's own, made private to them with its folder when missing; refusing when another
// install holds it), removes what earlier installs of the member left beside the bundle, and
// makes its temporary folder ".<bundle name>.update-XXXXXX" there (same file system), which
// goes with everything in it when the object goes. Nothing is locked in the folder that holds
// the bundle, which other users may be able to open: they could hold such a lock forever.
class Staging {
public:
    // Throws UpdateError when `bundle` is no installed bundle, its folder cannot be written,
    // the lock file cannot be made, or another install runs.
    Staging(const std::filesystem::path& bundle, const std::filesystem::path& lock_file);
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    // Unpacks the package into the temporary folder and swaps the bundle it holds in place of
    // the bundle. Until the swap, which is one rename, nothing of the bundle changes; any
    // failure leaves it as it was. Throws UpdateError.
    void install(std::string_view package);

private:
    std::filesystem::path bundle_;
    std::filesystem::path folder_;
    std::optional<fsutil::FileLock> lock_;
};

// Unpacks the package beside `bundle` and swaps the bundle it holds in place of `bundle`
// (a Staging of its own, under `lock_file`). Throws UpdateError.
void install_package(std::string_view package, const std::filesystem::path& bundle,
                     const std::filesystem::path& lock_file);

// Removes the temporary folders that the member's installs killed part-way left beside
// `bundle`: only folders of the member's named as a Staging names its own, and only when no
// install holds `lock_file`. Answers how many were removed; nothing happens for an empty path.
// Never throws.
int remove_leftovers(const std::filesystem::path& bundle, const std::filesystem::path& lock_file);

// The member's update lock: "update.lock" in the application's data folder. Throws
// UpdateError when no data folder is known.
std::filesystem::path install_lock_file();

}  // namespace corvane::update
