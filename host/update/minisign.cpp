#include "update/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include "update/error.hpp"

namespace corvane::update {
namespace {

constexpr size_t kKeyIdBytes = 8;

void ensure_sodium() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    if (!ok) throw UpdateError("the signature library could not be initialised");
}

// Decodes standard Base64, ignoring line breaks and spaces; nullopt-like empty flag on failure.
bool base64_decode(std::string_view text, std::vector<unsigned char>& out) {
    out.assign(text.size(), 0);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    if (end != text.data() + text.size()) return false;
    out.resize(len);
    return true;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string key_id_text(const unsigned char* id) {
    // minisign prints the key id as a little-endian 64-bit number in upper-case hex.
    std::string s;
    char buf[3];
    for (size_t i = kKeyIdBytes; i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%02X", id[i]);
        s += buf;
    }
    return s;
}

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The key line's bytes: "Ed", the key id and the Ed25519 public key.
bool read_key_line(std::string_view line, PublicKey& pk) {
    std::vector<unsigned char> raw;
    if (!base64_decode(line, raw) || raw.size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return false;
    if (raw[0] != 'E' || raw[1] != 'd') return false;
    std::copy(raw.begin() + 2, raw.begin() + 2 + kKeyIdBytes, pk.id.begin());
    std::copy(raw.begin() + 2 + kKeyIdBytes, raw.end(), pk.key.begin());
    return true;
}

PublicKey read_public_key(std::string_view pubkey_b64) {
    if (pubkey_b64.find_first_not_of(" \t\r\n") == std::string_view::npos)
        throw UpdateError("no public key is configured for updates, so no package can be verified");
    std::vector<unsigned char> file;
    if (!base64_decode(pubkey_b64, file)) throw UpdateError("the configured update public key is not valid Base64");
    PublicKey pk;
    // The setting may also hold the bare key line instead of the whole key file.
    if (read_key_line(pubkey_b64, pk)) return pk;
    std::vector<std::string> lines = lines_of(std::string(file.begin(), file.end()));
    size_t i = 0;
    if (i < lines.size() && starts_with(lines[i], "untrusted comment:")) ++i;
    if (i >= lines.size() || !read_key_line(lines[i], pk))
        throw UpdateError("the configured update public key is not a minisign public key");
    return pk;
}

}  // namespace

void check_public_key(std::string_view pubkey_b64) { read_public_key(pubkey_b64); }

std::string verify_minisign(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64) {
    ensure_sodium();
    PublicKey pk = read_public_key(pubkey_b64);

    std::vector<unsigned char> sigfile;
    if (!base64_decode(signature_b64, sigfile)) throw UpdateError("the update signature is not valid Base64");
    std::vector<std::string> lines = lines_of(std::string(sigfile.begin(), sigfile.end()));
    if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") ||
        !starts_with(lines[2], "trusted comment: "))
        throw UpdateError("the update signature is not a minisign signature");

    std::vector<unsigned char> sig;
    if (!base64_decode(lines[1], sig) || sig.size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
        throw UpdateError("the update signature is not a minisign signature");
    bool prehashed;
    if (sig[0] == 'E' && sig[1] == 'D') prehashed = true;
    else if (sig[0] == 'E' && sig[1] == 'd') prehashed = false;
    else throw UpdateError("the update signature uses an unsupported algorithm");

    if (!std::equal(pk.id.begin(), pk.id.end(), sig.begin() + 2))
        throw UpdateError("the update was signed with another key (key id " + key_id_text(sig.data() + 2) +
                          ", expected " + key_id_text(pk.id.data()) + ")");
    const unsigned char* ed_sig = sig.data() + 2 + kKeyIdBytes;

    int rc;
    if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(ed_sig, hash.data(), hash.size(), pk.key.data());
    } else {
        rc = crypto_sign_verify_detached(ed_sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         pk.key.data());
    }
    if (rc != 0) throw UpdateError("the update signature does not match the downloaded package");

    // The global signature covers the signature and the trusted comment.
    std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
    std::vector<unsigned char> global;
    if (!base64_decode(lines[3], global) || global.size() != crypto_sign_BYTES)
        throw UpdateError("the update signature's trusted comment has no valid signature");
    std::vector<unsigned char> signed_part(ed_sig, ed_sig + crypto_sign_BYTES);
    signed_part.insert(signed_part.end(), trusted.begin(), trusted.end());
    if (crypto_sign_verify_detached(global.data(), signed_part.data(), signed_part.size(), pk.key.data()) != 0)
        throw UpdateError("the update signature's trusted comment does not verify");
    return trusted;
}

}  // namespace corvane::update
