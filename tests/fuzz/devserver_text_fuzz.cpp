// Fuzz target for the dev backend's text readers: time texts, workspace time-zone offsets and the
// JSON nesting check. The readers scan once without backtracking; for texts short enough to be
// safe, a regular-expression reading of the same grammar is the reference they must agree with.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The calendar arithmetic is shared; only the grammar is compared, as the fields it captures.
struct TimeFields {
    int y, mo, d, h, mi, s, ms, offset;
    bool operator==(const TimeFields&) const = default;
};

std::optional<TimeFields> reference_time(std::string_view text) {
    static const std::regex re(
        R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?)?\s*$)");
    std::cmatch m;
    if (!std::regex_match(text.data(), text.data() + text.size(), m, re)) return std::nullopt;
    TimeFields f{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), m[4].matched ? std::stoi(m[4]) : 0,
                 m[5].matched ? std::stoi(m[5]) : 0, m[6].matched ? std::stoi(m[6]) : 0, 0, 0};
    if (f.mo < 1 || f.mo > 12 || f.d < 1 || f.d > 31 || f.h > 23 || f.mi > 59 || f.s > 60) return std::nullopt;
    if (m[7].matched) f.ms = std::stoi((m[7].str() + "000").substr(0, 3));
    if (m[8].matched && m[8].str() != "Z" && m[8].str() != "z") {
        std::string digits;
        for (char c : m[8].str().substr(1))
            if (c != ':') digits += c;
        f.offset = (m[8].str()[0] == '-' ? -1 : 1) *
                   (std::stoi(digits.substr(0, 2)) * 60 + (digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0));
    }
    return f;
}

std::optional<std::int64_t> reference_ms(std::string_view text) {
    auto f = reference_time(text);
    if (!f) return std::nullopt;
    // Rebuilt from a canonical text, which the reader under test must read as the same instant.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", f->y, f->mo, f->d, f->h, f->mi, f->s, f->ms);
    auto base = devserver::parse_iso_ms(buf);
    if (!base) return std::nullopt;
    return *base - std::int64_t{f->offset} * 60000;
}

int reference_offset(std::string_view text) {
    static const std::regex re(R"(UTC\s*([+-]\d{1,2})(?::?(\d{2}))?)", std::regex::icase);
    std::cmatch m;
    if (text.empty() || !std::regex_search(text.data(), text.data() + text.size(), m, re)) return 0;
    int hours = std::stoi(m[1].str());
    int minutes = m[2].matched ? std::stoi(m[2].str()) : 0;
    return hours * 60 + (m[1].str()[0] == '-' ? -minutes : minutes);
}

// How deeply the arrays and objects nest as they stand in the text, from the parser's events:
// every value counts, also one that a later value of the same key would replace in a parsed
// object. None when the parser refuses the text.
std::optional<int> text_depth(std::string_view text) {
    struct Depth : nlohmann::json_sax<nlohmann::json> {
        int depth = 0, deepest = 0;
        bool open() {
            deepest = std::max(deepest, ++depth);
            return true;
        }
        bool close() {
            --depth;
            return true;
        }
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return open(); }
        bool key(string_t&) override { return true; }
        bool end_object() override { return close(); }
        bool start_array(std::size_t) override { return open(); }
        bool end_array() override { return close(); }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
            return false;
        }
    } events;
    if (!nlohmann::json::sax_parse(text, &events)) return std::nullopt;
    return events.deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // Time texts: the same reading as the reference up to the length limit, none beyond it.
    auto ms = devserver::parse_iso_ms(text);
    if (text.size() > devserver::kMaxTimeText) check(!ms);
    else check(ms == reference_ms(text));

    // Time-zone offsets: any length is read; the reference is asked only where it is safe.
    int offset = devserver::tz_offset_minutes(text);
    if (text.size() <= 256) check(offset == reference_offset(text));

    // Nesting: for every text the parser accepts, the check agrees with the text's real depth.
    // The parser stops at a NUL byte; the check reads on, so past one it may only be stricter.
    const std::string_view parsed_part = text.substr(0, text.find('\0'));
    if (const std::optional<int> depth = text_depth(parsed_part)) {
        for (int limit : {0, 1, 2, 3, 4, devserver::kMaxJsonDepth}) {
            check(devserver::json_depth_within(parsed_part, limit) == (*depth <= limit));
            if (devserver::json_depth_within(text, limit)) check(*depth <= limit);
        }
    }
    return 0;
}
