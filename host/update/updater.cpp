#include "update/updater.hpp"

#include <iostream>

#include "build_settings.hpp"
#include "update/bundle.hpp"
#include "update/error.hpp"
#include "update/http.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace corvane::update {
namespace {

constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxPackageBytes = std::size_t(1) << 30;

bool is_web_address(const std::string& s) {
    return (s.rfind("https://", 0) == 0 && s.size() > 8) || (s.rfind("http://", 0) == 0 && s.size() > 7);
}

}  // namespace

Config configured() {
    Config c;
    c.endpoint = settings::kUpdaterEndpoint;
    c.pubkey = settings::kUpdaterPubkey;
    c.current_version = settings::kAppVersion;
    c.bundle = running_bundle();
    return c;
}

Updater::Updater(Config config) : config_(std::move(config)) {
    if (config_.endpoint.empty()) throw UpdateError("no update endpoint is configured");
    if (!is_web_address(config_.endpoint))
        throw UpdateError("the update endpoint is not an http or https address: " + config_.endpoint);
    if (!parse_version(config_.current_version))
        throw UpdateError("the running version `" + config_.current_version + "` is not a semantic version");
    if (config_.user_agent.empty()) config_.user_agent = "corvane-tracker-updater/" + config_.current_version;
}

std::optional<Update> Updater::check() const {
    HttpRequest req;
    req.url = config_.endpoint;
    req.user_agent = config_.user_agent;
    req.headers = {"Accept: application/json", "Cache-Control: no-cache"};
    req.max_bytes = kMaxManifestBytes;
    req.timeout_secs = 60;
    HttpResponse res;
    try {
        res = http_get(req);
    } catch (const UpdateError& e) {
        std::cerr << "corvane updater: " << e.what() << "\n";
        throw UpdateError(std::string("could not fetch the release manifest: ") + e.what());
    }
    if (res.status == 204) return std::nullopt;
    if (res.status < 200 || res.status > 299) {
        std::cerr << "corvane updater: " << config_.endpoint << " answered status " << res.status << "\n";
        throw UpdateError("could not fetch the release manifest: the endpoint answered status " +
                          std::to_string(res.status));
    }
    return select_update(res.body, config_.target, config_.kind, config_.current_version);
}

std::string Updater::download(const Update& update) const {
    check_public_key(config_.pubkey);  // no download that could never be verified
    HttpRequest req;
    req.url = update.url;
    req.user_agent = config_.user_agent;
    req.headers = {"Accept: application/octet-stream"};
    req.max_bytes = kMaxPackageBytes;
    HttpResponse res = http_get(req);
    if (res.status < 200 || res.status > 299)
        throw UpdateError("Download request failed with status: " + std::to_string(res.status));
    verify_minisign(res.body, update.signature, config_.pubkey);
    return std::move(res.body);
}

void Updater::download_and_install(const Update& update) const {
    if (config_.bundle.empty()) throw UpdateError(not_installed_error());
    std::string why;
    if (!is_bundle(config_.bundle, &why))
        throw UpdateError("refusing to replace " + config_.bundle.string() + ": " + why);
    install(download(update));
}

void Updater::install(const std::string& package) const { install_package(package, config_.bundle); }

}  // namespace corvane::update
