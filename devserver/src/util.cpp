#include "util.hpp"

#include <sodium.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace devserver {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

// The readers below scan their text once, left to right, and never backtrack: a hostile text
// costs time in proportion to its length and no stack.
namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `i`; false (and `i` unchanged) when they are not there.
bool digits(std::string_view t, std::size_t& i, std::size_t n, int& out) {
    if (t.size() - i < n) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!is_digit(t[i + k])) return false;
        v = v * 10 + (t[i + k] - '0');
    }
    i += n;
    out = v;
    return true;
}

void skip_space(std::string_view t, std::size_t& i) {
    while (i < t.size() && is_space(t[i])) ++i;
}
}  // namespace

std::optional<std::int64_t> parse_iso_ms(std::string_view text) {
    if (text.size() > kMaxTimeText) return std::nullopt;
    std::size_t i = 0;
    skip_space(text, i);
    int y, mo, d, h = 0, mi = 0, s = 0, ms = 0, offset_min = 0;
    auto at = [&](char c) { return i < text.size() && text[i] == c; };
    if (!digits(text, i, 4, y) || !at('-')) return std::nullopt;
    ++i;
    if (!digits(text, i, 2, mo) || !at('-')) return std::nullopt;
    ++i;
    if (!digits(text, i, 2, d)) return std::nullopt;
    if (at('T') || at(' ')) {
        // A date alone may be followed by white space only; anything else must be a time of day.
        std::size_t rest = i;
        skip_space(text, rest);
        if (rest != text.size()) {
            ++i;
            if (!digits(text, i, 2, h) || !at(':')) return std::nullopt;
            ++i;
            if (!digits(text, i, 2, mi)) return std::nullopt;
            if (at(':')) {
                ++i;
                if (!digits(text, i, 2, s)) return std::nullopt;
                if (at('.') || at(',')) {
                    ++i;
                    std::size_t n = 0;
                    int scale = 100;
                    for (; i < text.size() && is_digit(text[i]) && n < 9; ++i, ++n) {
                        ms += (text[i] - '0') * scale;
                        scale /= 10;
                    }
                    if (n == 0) return std::nullopt;
                }
            }
            skip_space(text, i);
            if (at('Z') || at('z')) {
                ++i;
            } else if (at('+') || at('-')) {
                const int sign = text[i] == '-' ? -1 : 1;
                ++i;
                int oh, om = 0;
                if (!digits(text, i, 2, oh)) return std::nullopt;
                std::size_t j = i + (at(':') ? 1 : 0);
                if (digits(text, j, 2, om)) i = j;
                else om = 0;
                offset_min = sign * (oh * 60 + om);
            }
        }
    }
    skip_space(text, i);
    if (i != text.size()) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return ((days * 24 + h) * 60 + mi - offset_min) * 60000 + std::int64_t{s} * 1000 + ms;
}

std::string format_iso_ms(std::int64_t ms) {
    std::int64_t days = floor_div(ms, 86400000);
    std::int64_t rem = ms - days * 86400000;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rem / 3600000), static_cast<int>(rem / 60000 % 60),
                  static_cast<int>(rem / 1000 % 60), static_cast<int>(rem % 1000));
    return buf;
}

int tz_offset_minutes(std::string_view text) {
    // The first "UTC" (any case), optional white space, a sign and one or two hour digits, then
    // optionally two minute digits, with or without a colon before them.
    auto lower_at = [&](std::size_t k) { return static_cast<char>(std::tolower(static_cast<unsigned char>(text[k]))); };
    for (std::size_t start = 0; start + 3 <= text.size(); ++start) {
        if (lower_at(start) != 'u' || lower_at(start + 1) != 't' || lower_at(start + 2) != 'c') continue;
        std::size_t i = start + 3;
        skip_space(text, i);
        if (i >= text.size() || (text[i] != '+' && text[i] != '-')) continue;
        const bool negative = text[i] == '-';
        ++i;
        int hours;
        if (!digits(text, i, 2, hours) && !digits(text, i, 1, hours)) continue;
        int minutes = 0;
        std::size_t j = i + (i < text.size() && text[i] == ':' ? 1 : 0);
        if (!digits(text, j, 2, minutes)) minutes = 0;
        return negative ? -(hours * 60 + minutes) : hours * 60 + minutes;
    }
    return 0;
}

PeriodStarts period_starts(std::int64_t at_ms, int offset_minutes, int week_start_day) {
    const std::int64_t off = static_cast<std::int64_t>(offset_minutes) * 60000;
    const std::int64_t local = at_ms + off;
    const std::int64_t day = floor_div(local, 86400000);
    // 1970-01-01 was a Thursday (weekday 4 with Sunday = 0).
    const int weekday = static_cast<int>(((day % 7) + 7 + 4) % 7);
    const int back = (weekday - week_start_day + 7) % 7;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(day, y, m, d);
    const std::int64_t month_day = days_from_civil(y, m, 1);
    return {day * 86400000 - off, (day - back) * 86400000 - off, month_day * 86400000 - off};
}

int week_start_from(const std::string& value) {
    static const char* names[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    std::string v = lower(trim(value));
    if (v.size() == 1 && v[0] >= '0' && v[0] <= '6') return v[0] - '0';
    if (v == "7") return 0;  // ISO numbering: 7 = Sunday
    for (int i = 0; i < 7; ++i)
        if (v.size() >= 3 && std::string(names[i]).rfind(v, 0) == 0) return i;
    return 1;
}

bool json_depth_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string new_uuid() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string random_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return base64url(raw);
}

std::string base64url(std::string_view bytes) {
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, h, sizeof h);
    return hex;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return std::string(s.substr(a, b - a));
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

}  // namespace devserver
