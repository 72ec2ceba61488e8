#pragma once
// The self-updater: checks the release manifest, downloads and verifies a package, installs it.
//
// Everything it works with is a parameter (endpoint, public key, running version, target,
// bundle), so it can be pointed at any manifest; configured() fills them from the build
// settings and the running executable, which is what the update commands use.
#include <filesystem>
#include <optional>
#include <string>

#include "update/manifest.hpp"

namespace corvane::update {

struct Config {
    std::string endpoint;                // the manifest's address (http or https)
    std::string pubkey;                  // Base64 text of a minisign public-key file
    std::string current_version;         // the running version, a semantic version
    std::string target = "linux-x86_64";
    std::string kind = "app";            // the package kind: "<target>-<kind>" is looked up first
    std::filesystem::path bundle;        // the installed bundle to replace; empty: none
    std::string user_agent;              // empty: "corvane-tracker-updater/<current_version>"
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

    // Downloads the update's package and verifies its signature; answers the verified bytes.
    std::string download(const Update& update) const;

    // Unpacks a verified package and swaps it in place of the configured bundle.
    void install(const std::string& package) const;

    // Refuses at once, before any download, when there is no installed bundle to replace.
    void download_and_install(const Update& update) const;

    const Config& config() const { return config_; }

private:
    Config config_;
};

}  // namespace corvane::update
