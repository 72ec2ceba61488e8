#include "commands/token.hpp"

#include "app/identity.hpp"
#include "platform/secrets.hpp"

// The member's refresh token, kept in the system credential store only. Nothing here caches,
// checks or logs the token; each command goes to the store afresh.
namespace corvane::cmd {

namespace {
constexpr const char* kAccount = "refresh_token";
constexpr const char* kLabel = "Corvane Tracker refresh token";
}  // namespace

Answer load_refresh_token(const Args&) {
    SecretRead r = secret_read(kAppIdentifier, kAccount);
    switch (r.status) {
        case SecretRead::Status::Found:
            return Answer::success(Json(std::move(r.value)));
        case SecretRead::Status::Missing:
            return Answer::success(nullptr);
        case SecretRead::Status::Failed:
            break;
    }
    return Answer::failure(std::move(r.error));
}

Answer save_refresh_token(const Args& args) {
    const std::string token = args.text("token");
    if (auto err = secret_write(kAppIdentifier, kAccount, kLabel, token)) return Answer::failure(std::move(*err));
    return Answer::success(nullptr);
}

Answer clear_refresh_token(const Args&) {
    if (auto err = secret_delete(kAppIdentifier, kAccount)) return Answer::failure(std::move(*err));
    return Answer::success(nullptr);
}

}  // namespace corvane::cmd
