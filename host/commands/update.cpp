#include "commands/update.hpp"

#include <mutex>

#include "update/bundle.hpp"
#include "update/error.hpp"
#include "update/restart.hpp"

namespace corvane::cmd {
namespace {

// One download-and-install at a time; a second run_update meanwhile is refused (checks run
// side by side).
std::mutex install_mu;

}  // namespace

Answer update_available_with(const update::Config& config) {
    try {
        update::Updater updater(config);
        std::optional<update::Update> offered = updater.check();
        if (!offered) return Answer::success(nullptr);
        return Answer::success(offered->version);
    } catch (const std::exception& e) {
        return Answer::failure(e.what());
    }
}

Answer run_update_with(const update::Config& config) {
    try {
        update::Updater updater(config);
        std::optional<update::Update> offered = updater.check();
        if (!offered) return Answer::success(false);

        std::unique_lock<std::mutex> lock(install_mu, std::try_to_lock);
        if (!lock.owns_lock()) return Answer::failure("an update is already being downloaded and installed");
        updater.download_and_install(*offered);
        std::string why = update::restart_into(updater.config().bundle / update::kBundleExecutable);
        return Answer::failure("the update to " + offered->version + " was installed, but the restart failed: " + why);
    } catch (const std::exception& e) {
        return Answer::failure(e.what());
    }
}

Answer update_available(const Args&) { return update_available_with(update::configured()); }

Answer run_update(const Args&) { return run_update_with(update::configured()); }

}  // namespace corvane::cmd
