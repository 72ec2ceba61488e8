#pragma once
// Small shared helpers: time texts, workspace time-zone offsets, ids, encodings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

std::int64_t now_ms();
// The longest time text read; longer ones are refused (the longest real form is under 40 characters).
constexpr std::size_t kMaxTimeText = 64;
// ISO-8601 date-time with an offset ("Z" or ±HH[:MM]) or a date alone, to epoch ms; none for a
// text that is not one or is longer than kMaxTimeText.
std::optional<std::int64_t> parse_iso_ms(std::string_view text);
// Canonical UTC text with milliseconds: 2026-01-02T03:04:05.678Z
std::string format_iso_ms(std::int64_t ms);

// Minutes east of UTC written in a workspace's time-zone text ("UTC+05:30", "(UTC-03:00) x");
// the same reading as the tracker's clock: a text without such an offset counts as UTC.
int tz_offset_minutes(std::string_view text);

// Start of the local day, week and month (epoch ms) holding `at` for a fixed offset.
// week_start_day: 0 = Sunday ... 6 = Saturday.
struct PeriodStarts { std::int64_t day, week, month; };
PeriodStarts period_starts(std::int64_t at_ms, int offset_minutes, int week_start_day);
// Reads a week start as given by a workspace: 0..6, or an English day name; Monday otherwise.
int week_start_from(const std::string& value);

// How deeply JSON may nest in a request body or a stored value. Parsing is iterative, but copying,
// comparing and writing a value recurse once per level, so deeper input is refused before it is parsed.
constexpr int kMaxJsonDepth = 256;
// Whether the arrays and objects in a JSON text nest no deeper than `max_depth`. Scans the text
// once without parsing it; a malformed text is left for the parser to refuse.
bool json_depth_within(std::string_view text, int max_depth);

std::string new_uuid();
std::string random_token(std::size_t bytes = 32);  // URL-safe Base64
std::string base64url(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
std::string sha256_hex(std::string_view data);
std::string lower(std::string s);
std::string trim(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace devserver
