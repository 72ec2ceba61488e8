#pragma once
// The self-updater: checks the release manifest, downloads and verifies a package, installs it.
//
// Everything it works with is a parameter (endpoint, public key, running version, target,
// bundle), so it can be pointed at any manifest; configured() fills them from the build
// settings and the running executable, which is what the update commands use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/manifest.hpp"

namespace corvane::update {

struct Config {
    std::string endpoint;                // the manifest's address (http or https)
    std::string pubkey;                  // Base64 text of a minisign public-key file
    std::string current_version;         // the running version, a semantic version
    std::string target = "linux-x86_64";
    std::string kind = "app";            // the package kind: "<target>-<kind>" is looked up first
    std::filesystem::path bundle;        // the installed bundle to replace; empty: none
    std::filesystem::path lock_file;     // the member's update lock (see Staging); empty: none, no install
    std::string user_agent;              // empty: "corvane-tracker-updater/<current_version>"
    std::uint64_t max_package_bytes = std::uint64_t(1) << 30;  // a larger download fails
    // The package download's time: after a grace of download_grace_secs it must average at least
    // download_min_rate bytes a second (so a package of n bytes gets grace + n / rate seconds),
    // and it never takes longer than download_max_secs in all. A slower server fails it.
    long download_grace_secs = 60;
    std::uint64_t download_min_rate = 16 * 1024;
    long download_max_secs = 3600;
};

// The updater set up from the build settings and the bundle the process runs from.
Config configured();

class Updater {
public:
    // Throws UpdateError for settings it cannot use (no endpoint, an address that is not http
    // or https, a running version that is not a semantic version).
    explicit Updater(Config config);

    // Fetches the manifest. nullopt when no update is offered (status 204, or a version that is
    // not greater than the running one). Throws UpdateError when the endpoint fails (a
    // transport failure, a status outside 2xx), the manifest is not valid, or it has no entry
    // for this target.
    std::optional<Update> check() const;

    // Streams the update's package into `file` (made new) and verifies it: its signature, and
    // that the signed trusted comment names this program, this target and kind, and exactly
    // the offered version, which must be newer than the running one ("corvane-tracker 0.5.0
    // linux-x86_64 app", as scripts/release signs it), so that a signed older package offered
    // under another version is refused.
    void download(const Update& update, const std::filesystem::path& file) const;

    // Unpacks a verified package and swaps it in place of the configured bundle.
    void install(std::string_view package) const;

    // Refuses at once, before any download, when there is no installed bundle to replace.
    // The package goes to the install's temporary folder beside the bundle, not into memory.
    void download_and_install(const Update& update) const;

    // The trusted comment a package of `version` must be signed with.
    std::string expected_comment(const std::string& version) const;

    const Config& config() const { return config_; }

private:
    Config config_;
};

}  // namespace corvane::update
