#pragma once
// The installed application bundle and the unpacking and swapping of a new one.
//
// An installed copy of the program is a folder (the bundle) holding the executable
// corvane-tracker, its icons and the marker file .corvane-bundle, whose first line is the
// application identifier; the release script writes it. A build folder has no marker, so an
// update never replaces one.
#include <filesystem>
#include <string>
#include <string_view>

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
// links that lead out of `dest`, and entries other than files, folders and links; set-id bits
// are dropped. Throws UpdateError.
void unpack_tar_gz(std::string_view package, const std::filesystem::path& dest);

// Unpacks the package beside `bundle` (same file system) and swaps the bundle it holds in place
// of `bundle`. Until the swap, which is one rename, nothing of `bundle` changes; any failure
// leaves it as it was. Throws UpdateError.
void install_package(std::string_view package, const std::filesystem::path& bundle);

}  // namespace corvane::update
