#pragma once
// The shell probe (build/tests/shell_probe): the real shell showing a test page, which reports
// through its window title. The title's white space is folded by the engine, so pages
// percent-encode what they report.
#include <string>

namespace corvane::test {

std::string probe_exe();
std::string percent_encode(const std::string& s);  // every byte but letters and digits
std::string percent_decode(const std::string& s);

}  // namespace corvane::test
