#pragma once
// Password hashes, HS256 tokens, sign-in sessions and rotating refresh tokens.
#include <optional>
#include <string>

#include "app.hpp"

namespace devserver {

std::string hash_password(const std::string& password);
bool verify_password(const std::string& hash, const std::string& password);

std::string sign_jwt(const std::string& secret, const json& payload);
// The payload when the signature is right; nullopt otherwise (expiry is the caller's to check).
std::optional<json> verify_jwt(const std::string& secret, const std::string& token);

// Why a bearer was refused.
enum class TokenProblem { None, Invalid, Expired };
// Reads "Bearer X": the publishable key gives an anonymous caller, a valid access token a member.
Caller caller_from_bearer(App& app, const std::string& authorization, TokenProblem& problem);
std::optional<Caller> caller_from_access_token(App& app, const std::string& token, TokenProblem& problem);

// A new sign-in session for the user: the token answer (access_token, refresh_token, expires_in,
// expires_at, token_type, user). Call with the app mutex held.
json issue_session(App& app, const std::string& user_id, const std::string& family = "");
// Trades a refresh token for a new session; a used, revoked, expired or unknown one gives nullopt
// and `error` (a used one revokes every token of its sign-in).
std::optional<json> refresh_session(App& app, const std::string& refresh_token, std::string& error);

json user_record(App& app, const std::string& user_id);
// Creates or updates a member with a tag and password; answers the id.
std::string upsert_member(App& app, const std::string& id, const std::string& tag, const std::string& email,
                          const std::string& password);

}  // namespace devserver
