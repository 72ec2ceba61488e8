#pragma once
// Minisign signatures (Ed25519), checked with libsodium.
//
// The public key is the Base64 text of a minisign public-key file ("untrusted comment: ..." and
// the key line); the signature is the Base64 text of a .minisig file (untrusted comment,
// signature line, trusted comment, global signature). Both the prehashed algorithm "ED"
// (BLAKE2b-512 of the data is signed) and the legacy "Ed" (the data itself is signed) are
// accepted; the key id must match and the global signature over the signature and the
// trusted comment must verify.
#include <string>
#include <string_view>

namespace corvane::update {

// Throws UpdateError when the public key cannot be used (empty, not a minisign key).
void check_public_key(std::string_view pubkey_b64);

// Answers the signature's trusted comment once everything verified (the text after
// "trusted comment: "). Throws UpdateError with the reason when the signature does not
// verify, or when the key or the signature cannot be decoded.
std::string verify_minisign(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64);

}  // namespace corvane::update
