#include "commands/token.hpp"

namespace corvane::cmd {

Answer load_refresh_token(const Args&) { return Answer::failure("load_refresh_token is not available in this build yet");
}

Answer save_refresh_token(const Args& args) {
    args.text("token");
    return Answer::failure("save_refresh_token is not available in this build yet");
}

Answer clear_refresh_token(const Args&) { return Answer::failure("clear_refresh_token is not available in this build yet");
}

}  // namespace corvane::cmd
