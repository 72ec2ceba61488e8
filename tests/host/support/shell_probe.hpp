#pragma once
// The shell probe (build/tests/shell_probe): the real shell showing a test page, which reports
// through its window title. The title's white space is folded by the engine, so pages
// percent-encode what they report.
#include <string>

namespace corvane::test {

std::string probe_exe();
std::string percent_encode(const std::string& s);  // every byte but letters and digits
std::string percent_decode(const std::string& s);

// Runs a command line through /bin/sh; answers its output without the trailing line break.
std::string sh(const std::string& cmd);
// Runs `cmd` until its output holds `want` (at most kPatience: a bound for a failure, not a
// pace); answers the last output.
std::string sh_until(const std::string& cmd, const std::string& want);
// The id (decimal) of the first visible window whose title matches `title_regex`, waiting up to
// kPatience for one; empty if none shows. xdotool's own --sync wait gives up with BadWindow when
// another window vanishes during the search, so this asks again instead.
std::string find_window(const std::string& title_regex);

}  // namespace corvane::test
