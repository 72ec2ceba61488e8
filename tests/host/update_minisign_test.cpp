// Package signatures: made by the minisign CLI, checked by the updater.
#include <gtest/gtest.h>

#include "update/error.hpp"
#include "update/minisign.hpp"
#include "update_fixture.hpp"

using namespace corvane::test;
using corvane::update::UpdateError;
using corvane::update::verify_minisign;

namespace {

struct UpdateMinisign : ::testing::Test {
    TempDir dir{"corvane-sig"};
    MinisignKey key;
    std::string data = std::string("package bytes \x00\x01\x02", 17) + std::string(100000, 'x');
    fs::path file = dir.path() / "pkg.tar.gz";
    void SetUp() override { write_file(file, data); }

    static std::string decode(const std::string& b64) {
        std::string out(b64.size(), '\0');
        size_t len = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
        out.resize(len);
        return out;
    }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    static std::string join(const std::vector<std::string>& ls) {
        std::string out;
        for (const auto& l : ls) out += l + "\n";
        return out;
    }
    // The Base64 text of the signature file with line `i` replaced.
    static std::string with_line(const std::string& sig_b64, size_t i, const std::string& line) {
        auto ls = lines(decode(sig_b64));
        ls.at(i) = line;
        return base64(join(ls));
    }

    std::string error_of(const std::string& d, const std::string& sig, const std::string& pub) {
        try {
            verify_minisign(d, sig, pub);
        } catch (const UpdateError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(UpdateMinisign, AcceptsPrehashedAndLegacySignatures) {
    EXPECT_NO_THROW(verify_minisign(data, key.sign(file), key.pubkey_b64()));
    EXPECT_NO_THROW(verify_minisign(data, key.sign(file, /*legacy=*/true), key.pubkey_b64()));
    // The key setting may also be the bare key line.
    std::string key_line = lines(read_file(key.pub())).at(1);
    EXPECT_NO_THROW(verify_minisign(data, key.sign(file), key_line));
}

TEST_F(UpdateMinisign, RefusesAnythingElse) {
    const std::string sig = key.sign(file);
    const std::string legacy = key.sign(file, true);
    const std::string pub = key.pubkey_b64();
    MinisignKey other;
    write_file(dir.path() / "other.bin", data);
    const std::string other_sig = other.sign(dir.path() / "other.bin");

    std::string tampered = data;
    tampered[20] ^= 1;
    auto sig_lines = lines(decode(sig));
    // The signature line with another algorithm name, and with a flipped signature bit.
    std::string raw = decode(sig_lines[1]);
    std::string alg = raw;
    alg[1] = 'X';
    std::string flipped = raw;
    flipped[30] ^= 1;

    struct Case {
        const char* what;
        std::string data, sig, pub, error_part;
    };
    const Case cases[] = {
        {"tampered package", tampered, sig, pub, "does not match"},
        {"tampered package, legacy", tampered, legacy, pub, "does not match"},
        {"another key", data, other_sig, pub, "another key"},
        {"key of another pair", data, sig, other.pubkey_b64(), "another key"},
        {"no key configured", data, sig, "", "no public key"},
        {"key is not Base64", data, sig, "!!!", "not valid Base64"},
        {"key is not a key", data, sig, base64("untrusted comment: x\nnot a key\n"), "not a minisign public key"},
        {"signature is not Base64", data, "%%%", pub, "not valid Base64"},
        {"signature file is short", data, base64(sig_lines[0] + "\n" + sig_lines[1] + "\n"), pub, "not a minisign"},
        {"unknown algorithm", data, with_line(sig, 1, base64(alg)), pub, "unsupported algorithm"},
        {"signature bit flipped", data, with_line(sig, 1, base64(flipped)), pub, "does not match"},
        {"trusted comment changed", data, with_line(sig, 2, "trusted comment: other"), pub, "trusted comment"},
        {"global signature missing", data, with_line(sig, 3, ""), pub, "not a minisign"},
        {"global signature cut short", data, with_line(sig, 3, base64("short")), pub, "trusted comment"},
        {"global signature of another file", data, with_line(sig, 3, lines(decode(other_sig))[3]), pub,
         "trusted comment"},
    };
    for (const Case& c : cases) {
        std::string err = error_of(c.data, c.sig, c.pub);
        EXPECT_NE(err.find(c.error_part), std::string::npos) << c.what << ": \"" << err << "\"";
    }
}

}  // namespace
