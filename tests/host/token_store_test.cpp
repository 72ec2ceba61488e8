// The refresh token in the Secret Service, checked against gnome-keyring on a private session
// bus (its own keyring files, never the shared one) and read back with secret-tool.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/paths.hpp"

using namespace corvane;

namespace {

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// One private keyring. Each run() starts a new session bus and keyring daemon on the same
// keyring files, runs a shell script there and answers its output. In the script:
//   ctl NAME [ARGS]   runs one host command: its answer, or "ERR " and its error text
//   stored            the secret as secret-tool reads it, then " [exit status]"
//   entries           how many entries the store holds for the service and account
class Keyring {
public:
    enum class Bus { WithUnlockedKeyring, WithoutSecretService };

    std::string run(const std::string& body, Bus bus = Bus::WithUnlockedKeyring) {
        const auto root = dir_.path();
        std::ofstream(root / "script.sh") << prelude(bus) << body << "\n";
        std::string cmd = "mkdir -p '" + (root / "data").string() + "' '" + (root / "home").string() + "' '" +
                          (root / "run").string() + "' && chmod 700 '" + (root / "run").string() + "' && " +
                          "env -u DISPLAY XDG_DATA_HOME='" + (root / "data").string() + "' HOME='" +
                          (root / "home").string() + "' XDG_RUNTIME_DIR='" + (root / "run").string() +
                          "' timeout 60 dbus-run-session " + bus_config(bus) + "-- sh '" +
                          (root / "script.sh").string() + "' 2>/dev/null";
        std::string out;
        last_status_ = test::run_capture(cmd, &out);
        return out;
    }
    int last_status() const { return last_status_; }

    // A file holding `args` as JSON, for `ctl NAME "$(cat FILE)"`.
    std::string args_file(const Json& args) {
        const auto path = dir_.path() / ("args-" + std::to_string(++files_) + ".json");
        std::ofstream(path) << to_compact(args);
        return path.string();
    }

private:
    std::string prelude(Bus bus) const {
        std::string p = "H='" + test::hostctl_exe().string() + "'\n";
        if (bus == Bus::WithUnlockedKeyring)
            p += "printf 'corvane-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n";
        p += R"(ctl() { if out=$("$H" "$@" 2>&1); then printf '%s\n' "$out"; else printf 'ERR %s\n' "$out"; fi; }
stored() { secret-tool lookup service com.corvane.tracker account refresh_token; echo " [$?]"; }
entries() { secret-tool search --all service com.corvane.tracker account refresh_token 2>&1 | grep -c '^\[/'; }
)";
        return p;
    }

    // A session bus that can start no services at all, so no Secret Service either.
    std::string bus_config(Bus bus) {
        if (bus != Bus::WithoutSecretService) return "";
        const auto path = dir_.path() / "bus.conf";
        std::ofstream(path) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";
        return "--config-file='" + path.string() + "' ";
    }

    test::TempDir dir_{"corvane-keyring"};
    int files_ = 0;
    int last_status_ = -1;
};

}  // namespace

TEST(TokenStore, SavesLoadsReplacesAndClears) {
    Keyring k;
    const std::string token = "v1.Zm9v-ba_r+/= \"quoted\" \\ é 🔑";
    std::string long_token(4000, 'x');
    const std::string out = k.run(
        "ctl load_refresh_token\n"
        "ctl clear_refresh_token\n"
        "ctl save_refresh_token \"$(cat " + k.args_file({{"token", token}}) + ")\"\n"
        "stored\n"
        "ctl load_refresh_token\n"
        "ctl save_refresh_token '{\"token\":\"second\"}'\n"
        "ctl load_refresh_token\n"
        "stored\n"
        "entries\n"
        // Arguments the command table refuses leave the entry alone.
        "ctl save_refresh_token '{}'\n"
        "ctl save_refresh_token '{\"token\":5}'\n"
        "ctl load_refresh_token\n"
        "ctl save_refresh_token \"$(cat " + k.args_file({{"token", long_token}}) + ")\" >/dev/null\n"
        "ctl load_refresh_token | wc -c\n"
        "ctl save_refresh_token '{\"token\":\"\"}'\n"
        "ctl load_refresh_token\n"
        "entries\n"
        "ctl clear_refresh_token\n"
        "ctl clear_refresh_token\n"
        "ctl load_refresh_token\n"
        "stored\n");
    ASSERT_EQ(k.last_status(), 0) << out;
    const std::vector<std::string> expected = {
        "null",
        "null",
        "null",
        token + " [0]",
        to_compact(Json(token)),
        "null",
        "\"second\"",
        "second [0]",
        "1",
        "ERR invalid args `token` for command `save_refresh_token`: missing required key token",
        "ERR invalid args `token` for command `save_refresh_token`: invalid type: integer `5`, expected a string",
        "\"second\"",
        std::to_string(long_token.size() + 3),  // quotes and line end
        "null",
        "\"\"",
        "1",
        "null",
        "null",
        "null",
        " [1]",
    };
    EXPECT_EQ(lines_of(out), expected);
}

TEST(TokenStore, AnyTextRoundTripsNulCharactersIncluded) {
    // Whatever text is saved loads back unchanged: U+0000 is text like any other character.
    using namespace std::string_literals;
    const std::string tokens[] = {
        "a\0b"s, "\0"s, "\0lead"s, "trail\0"s, "\0\0twice\0\0"s, "é\0日本\0😀"s, "v1.token-\0-\x01\x1f"s,
    };
    Keyring k;
    std::string script;
    for (const std::string& t : tokens)
        script += "ctl save_refresh_token \"$(cat " + k.args_file({{"token", t}}) + ")\"\nctl load_refresh_token\nentries\n";
    const std::string out = k.run(script);
    ASSERT_EQ(k.last_status(), 0) << out;
    std::vector<std::string> expected;
    for (const std::string& t : tokens) {
        expected.push_back("null");
        expected.push_back(to_compact(Json(t)));
        expected.push_back("1");
    }
    EXPECT_EQ(lines_of(out), expected);
}

TEST(TokenStore, EntriesWrittenByAnotherProgram) {
    Keyring k;
    const std::string out = k.run(
        // Text that secret-tool stored is read as it is.
        "printf 'from-elsewhere' | secret-tool store --label=other service com.corvane.tracker account refresh_token\n"
        "ctl load_refresh_token\n"
        // Bytes that are not UTF-8 are an error, not a missing token.
        "printf 'ab\\377\\376cd' | secret-tool store --label=other service com.corvane.tracker account refresh_token\n"
        "ctl load_refresh_token\n"
        "ctl save_refresh_token '{\"token\":\"ours\"}'\n"
        "entries\n"
        "ctl load_refresh_token\n"
        // Entries of other accounts or services are not ours to touch.
        "printf 'keep' | secret-tool store --label=other service com.corvane.tracker account other\n"
        "printf 'keep' | secret-tool store --label=other service other.app account refresh_token\n"
        "ctl clear_refresh_token\n"
        "secret-tool lookup service com.corvane.tracker account other; echo\n"
        "secret-tool lookup service other.app account refresh_token; echo\n");
    ASSERT_EQ(k.last_status(), 0) << out;
    const std::vector<std::string> expected = {
        "\"from-elsewhere\"",
        "ERR the stored secret is not valid UTF-8 text",
        "null",
        "1",
        "\"ours\"",
        "null",
        "keep",
        "keep",
    };
    EXPECT_EQ(lines_of(out), expected);
}

TEST(TokenStore, ALockedKeyringIsAnErrorNotAMissingToken) {
    Keyring k;
    const std::string lock =
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null\n";
    const std::string out = k.run("ctl save_refresh_token '{\"token\":\"secret-abc\"}'\n" + lock +
                                  "ctl load_refresh_token\n"
                                  "ctl clear_refresh_token\n"
                                  "ctl save_refresh_token '{\"token\":\"secret-def\"}'\n");
    ASSERT_EQ(k.last_status(), 0) << out;
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(lines[0], "null");
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("ERR ", 0), 0u) << lines[i];
        EXPECT_GT(lines[i].size(), 4u) << "an error has a text";
        EXPECT_EQ(lines[i].find("secret-"), std::string::npos) << "no token in an error text: " << lines[i];
    }
    // The entry survived the refused clear: the next session unlocks the keyring again.
    EXPECT_EQ(lines_of(k.run("ctl load_refresh_token\n")), std::vector<std::string>{"\"secret-abc\""});
}

TEST(TokenStore, ErrorsWithoutASecretService) {
    Keyring k;
    const std::string out = k.run(
        "ctl load_refresh_token\n"
        "ctl save_refresh_token '{\"token\":\"t\"}'\n"
        "ctl clear_refresh_token\n",
        Keyring::Bus::WithoutSecretService);
    ASSERT_EQ(k.last_status(), 0) << out;
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    for (const std::string& l : lines) EXPECT_EQ(l, "ERR The name org.freedesktop.secrets was not provided by any .service files");
}

TEST(TokenStore, ErrorsWithoutASessionBusAndTheHostKeepsRunning) {
    test::TempDir dir("corvane-nobus");
    // One running host: three token commands, then a probe that must still be answered.
    const std::string cmd = "printf '%s\\n' '{\"cmd\":\"load_refresh_token\"}' "
                            "'{\"cmd\":\"save_refresh_token\",\"args\":{\"token\":\"t\"}}' "
                            "'{\"cmd\":\"clear_refresh_token\"}' '{\"cmd\":\"poll_input\"}' | "
                            "env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                            (dir.path() / "no-bus").string() + " timeout 30 '" + test::hostctl_exe().string() + "'";
    std::string out;
    ASSERT_EQ(test::run_capture(cmd, &out), 0) << "the host ended or hung: " << out;
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    for (int i = 0; i < 3; ++i) {
        const Json answer = Json::parse(lines[i]);
        ASSERT_TRUE(answer.contains("error")) << lines[i];
        EXPECT_FALSE(answer["error"].get<std::string>().empty());
    }
    EXPECT_EQ(lines[3], "{\"ok\":{\"mouse\":0,\"key\":0,\"any\":0}}");
}
