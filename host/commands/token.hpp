#pragma once
// The refresh token in the system credential store.
#include "core/answer.hpp"
#include "core/args.hpp"

namespace corvane::cmd {

Answer load_refresh_token(const Args& args);
Answer save_refresh_token(const Args& args);
Answer clear_refresh_token(const Args& args);
// Trades `token` for new tokens at the backend (see token.cpp); runs on the task runtime.
Answer exchange_refresh_token(const Args& args);

}  // namespace corvane::cmd
