#pragma once
// The release manifest and the update that a check finds in it.
//
//   { "version": "0.5.0", "notes": "...", "pub_date": "2026-01-01T00:00:00Z",
//     "platforms": { "linux-x86_64-app": { "url": "...", "signature": "..." }, ... } }
//
// A manifest without `platforms` carries `url` and `signature` at the top level instead.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::update {

struct Update {
    std::string version;          // the offered version (a leading "v" dropped)
    std::string current_version;  // the running version it was compared with
    std::string target;           // the manifest entry used ("linux-x86_64-app", ...)
    std::string url;              // the package's download address
    std::string signature;        // Base64 text of the package's .minisig file
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Reads the manifest text and picks the entry for `target` ("<target>-<kind>" first when kind is
// not empty, then the plain target). Throws UpdateError for a manifest that does not have the
// expected members and types, and for one without an entry for this target, whatever its
// version. Answers the update when the manifest's version is strictly greater than
// `current_version` in semantic-version order, nullopt otherwise.
std::optional<Update> select_update(std::string_view manifest_text, const std::string& target,
                                    const std::string& kind, const std::string& current_version);

}  // namespace corvane::update
