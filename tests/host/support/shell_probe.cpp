#include "support/shell_probe.hpp"

#include <cctype>

#include "support/paths.hpp"
#include "support/xsession.hpp"

namespace corvane::test {

std::string probe_exe() { return (build_dir() / "tests" / "shell_probe").string(); }

std::string percent_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c)) out += static_cast<char>(c);
        else out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string sh(const std::string& cmd) {
    std::string out;
    run_capture(cmd + " 2>/dev/null", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string sh_until(const std::string& cmd, const std::string& want) {
    std::string out;
    wait_for([&] { return (out = sh(cmd)).find(want) != std::string::npos; }, {}, std::chrono::milliseconds(100));
    return out;
}

std::string find_window(const std::string& title_regex) {
    std::string id;
    wait_for([&] { return !(id = sh("xdotool search --onlyvisible --name '" + title_regex + "' | head -n1")).empty(); }, {},
             std::chrono::milliseconds(100));
    return id;
}

}  // namespace corvane::test
