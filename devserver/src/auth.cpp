#include "auth.hpp"

#include <sodium.h>

#include "util.hpp"

namespace devserver {

std::string hash_password(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return out;
}

bool verify_password(const std::string& hash, const std::string& password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

namespace {
std::string hmac(const std::string& secret, const std::string& data) {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    crypto_auth_hmacsha256_final(&st, mac);
    return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}
}  // namespace

std::string sign_jwt(const std::string& secret, const json& payload) {
    std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})");
    std::string body = base64url(payload.dump());
    std::string signing_input = head + "." + body;
    return signing_input + "." + base64url(hmac(secret, signing_input));
}

std::optional<json> verify_jwt(const std::string& secret, const std::string& token) {
    auto parts = split(token, '.');
    if (parts.size() != 3) return std::nullopt;
    auto header = base64url_decode(parts[0]);
    auto payload = base64url_decode(parts[1]);
    auto sig = base64url_decode(parts[2]);
    if (!header || !payload || !sig) return std::nullopt;
    try {
        if (json::parse(*header).value("alg", "") != "HS256") return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    std::string expected = hmac(secret, parts[0] + "." + parts[1]);
    if (sig->size() != expected.size() || sodium_memcmp(sig->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    try {
        json p = json::parse(*payload);
        if (!p.is_object()) return std::nullopt;
        return p;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Caller> caller_from_access_token(App& app, const std::string& token, TokenProblem& problem) {
    auto p = verify_jwt(app.settings.jwt_secret, token);
    if (!p || p->value("role", "") != "authenticated" || !(*p)["sub"].is_string()) {
        problem = TokenProblem::Invalid;
        return std::nullopt;
    }
    std::int64_t exp = p->value("exp", static_cast<std::int64_t>(0));
    if (exp * 1000 <= now_ms() || p->value("gen", 0) < app.token_generation.load()) {
        problem = TokenProblem::Expired;
        return std::nullopt;
    }
    problem = TokenProblem::None;
    return Caller{(*p)["sub"].get<std::string>(), p->value("email", "")};
}

Caller caller_from_bearer(App& app, const std::string& authorization, TokenProblem& problem) {
    problem = TokenProblem::None;
    if (authorization.empty()) return {};
    const std::string prefix = "bearer ";
    if (authorization.size() <= prefix.size() || lower(authorization.substr(0, prefix.size())) != prefix) {
        problem = TokenProblem::Invalid;
        return {};
    }
    std::string token = trim(authorization.substr(prefix.size()));
    if (token == app.settings.anon_key) return {};
    auto c = caller_from_access_token(app, token, problem);
    return c ? *c : Caller{};
}

json user_record(App& app, const std::string& user_id) {
    auto r = app.db().query("SELECT id, email, created_at FROM users WHERE id = ?", {user_id});
    if (r.rows.empty()) return nullptr;
    return {{"id", text_of(r.rows[0][0])},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", is_null(r.rows[0][1]) ? json(nullptr) : json(text_of(r.rows[0][1]))},
            {"created_at", text_of(r.rows[0][2])}};
}

json issue_session(App& app, const std::string& user_id, const std::string& family_in) {
    json user = user_record(app, user_id);
    const std::int64_t now_s = now_ms() / 1000;
    const std::string family = family_in.empty() ? new_uuid() : family_in;
    const int ttl = app.settings.access_ttl;
    json claims = {{"aud", "authenticated"},
                   {"role", "authenticated"},
                   {"sub", user_id},
                   {"email", user.value("email", json(nullptr)).is_string() ? user["email"] : json("")},
                   {"session_id", family},
                   {"iat", now_s},
                   {"exp", now_s + ttl},
                   {"gen", app.token_generation.load()}};
    std::string access = sign_jwt(app.settings.jwt_secret, claims);
    std::string refresh = random_token(32);
    // Only a hash of the refresh token is kept, so a copy of the database cannot sign anyone in.
    app.db().run(
        "INSERT INTO refresh_tokens (token_hash, user_id, family, expires_at, created_at) VALUES (?, ?, ?, ?, ?)",
        {sha256_hex(refresh), user_id, family, (now_s + app.settings.refresh_ttl), format_iso_ms(now_ms())});
    return {{"access_token", access},  {"token_type", "bearer"}, {"expires_in", ttl},
            {"expires_at", now_s + ttl}, {"refresh_token", refresh}, {"user", user}};
}

std::optional<json> refresh_session(App& app, const std::string& refresh_token, std::string& error) {
    if (refresh_token.empty()) {
        error = "Invalid Refresh Token: Refresh Token Not Found";
        return std::nullopt;
    }
    Transaction tx(app.db());
    auto r = app.db().query("SELECT user_id, family, expires_at, used, revoked FROM refresh_tokens WHERE token_hash = ?",
                            {sha256_hex(refresh_token)});
    if (r.rows.empty()) {
        error = "Invalid Refresh Token: Refresh Token Not Found";
        return std::nullopt;
    }
    const auto& row = r.rows[0];
    const std::string family = text_of(row[1]);
    if (int_of(row[3]) != 0) {
        // A token used twice means a copy is about: end that whole sign-in.
        app.db().run("UPDATE refresh_tokens SET revoked = 1 WHERE family = ?", {family});
        tx.commit();
        error = "Invalid Refresh Token: Already Used";
        return std::nullopt;
    }
    if (int_of(row[4]) != 0) {
        error = "Invalid Refresh Token: Revoked";
        return std::nullopt;
    }
    if (int_of(row[2]) * 1000 <= now_ms()) {
        error = "Invalid Refresh Token: Expired";
        return std::nullopt;
    }
    const std::string uid = text_of(row[0]);
    if (user_record(app, uid).is_null()) {
        error = "User not found";
        return std::nullopt;
    }
    app.db().run("UPDATE refresh_tokens SET used = 1 WHERE token_hash = ?", {sha256_hex(refresh_token)});
    json out = issue_session(app, uid, family);
    tx.commit();
    return out;
}

std::string upsert_member(App& app, const std::string& id, const std::string& tag, const std::string& email,
                          const std::string& password) {
    std::string hash = hash_password(password);
    auto existing = app.db().query("SELECT id FROM users WHERE lower(tag) = lower(?)", {tag});
    std::string uid = existing.rows.empty() ? id : text_of(existing.rows[0][0]);
    app.db().run(
        "INSERT INTO users (id, email, tag, password_hash, created_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET email = excluded.email, tag = excluded.tag, password_hash = excluded.password_hash",
        {uid, email, tag, hash, format_iso_ms(now_ms())});
    return uid;
}

}  // namespace devserver
