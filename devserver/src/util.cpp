#include "util.hpp"

#include <sodium.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <regex>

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

std::optional<std::int64_t> parse_iso_ms(std::string_view text) {
    static const std::regex re(
        R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?)?\s*$)");
    std::cmatch m;
    if (!std::regex_match(text.data(), text.data() + text.size(), m, re)) return std::nullopt;
    int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
    int h = m[4].matched ? std::stoi(m[4]) : 0, mi = m[5].matched ? std::stoi(m[5]) : 0;
    int s = m[6].matched ? std::stoi(m[6]) : 0;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::int64_t ms = 0;
    if (m[7].matched) {
        std::string frac = m[7].str();
        frac = (frac + "000").substr(0, 3);
        ms = std::stoi(frac);
    }
    std::int64_t offset_min = 0;
    if (m[8].matched && m[8].str() != "Z" && m[8].str() != "z") {
        std::string o = m[8].str();
        int sign = o[0] == '-' ? -1 : 1;
        std::string digits;
        for (char c : o.substr(1)) if (c != ':') digits += c;
        int oh = std::stoi(digits.substr(0, 2));
        int om = digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0;
        offset_min = sign * (oh * 60 + om);
    }
    std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return ((days * 24 + h) * 60 + mi - offset_min) * 60000 + s * 1000 + ms;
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
    static const std::regex re(R"(UTC\s*([+-]\d{1,2})(?::?(\d{2}))?)", std::regex::icase);
    std::cmatch m;
    if (text.empty() || !std::regex_search(text.data(), text.data() + text.size(), m, re)) return 0;
    int hours = std::stoi(m[1].str());
    int minutes = m[2].matched ? std::stoi(m[2].str()) : 0;
    bool negative = m[1].str()[0] == '-';
    return hours * 60 + (negative ? -minutes : minutes);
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
