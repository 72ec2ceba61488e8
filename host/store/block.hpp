#pragma once
// Block, the record of one finished block as the spool keeps it, with its reader and its compact
// writer. The host interprets only local_id and synced; every other field is kept as sent.
//
// Texts are held in their canonical JSON-escaped form (jsonscan::escaped: what the compact file
// holds between the quotation marks), not decoded. A spool of ten thousand blocks is then read
// and written again without decoding and re-escaping every minute list; and since the escaped
// form is canonical, two texts are equal exactly when their escaped forms are.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace jsonscan {
class Scanner;
}

struct Block {
    std::string local_id;
    std::string id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> user_id;
    std::string started_at;
    std::string focus;
    std::optional<std::string> active_app;
    bool is_manual = false;
    std::int64_t activity_pct = 0;
    std::int64_t mouse_pct = 0;
    std::int64_t keyboard_pct = 0;
    std::string minutes;
    std::int64_t tracked_secs = 0;
    bool synced = false;
    std::optional<std::string> session_id;
    std::int64_t seq = 0;
    std::string gaps;
    std::optional<std::string> project_id;
    // False while the page keeps the block in progress on disk (its finalising save replaces it).
    // Written only when false, so a finished block's record is the same as without it.
    bool is_complete = true;
    // The moment (epoch ms on the session's time line) up to which the page has counted the
    // block's seconds, while its session runs; 0 when not given. Written only when given.
    std::int64_t credited_to = 0;

    bool operator==(const Block&) const = default;
};

// Reads one Block (object or array form) at the scanner's position. Throws jsonscan::ParseError.
Block read_block(jsonscan::Scanner& sc);

// Reads a whole text holding exactly one Block (surrounding JSON white space allowed).
// `positions`: whether error texts carry the line and column.
Block read_block_text(std::string_view text, bool positions = true);

// Appends the compact object form: all 18 keys in declared order, then "is_complete":false for
// a block in progress and "credited_to" when given.
void append_block(std::string& out, const Block& b);
std::string write_block(const Block& b);

// A spool file's text: one JSON array of Blocks. Empty or Unicode white space only reads as an
// empty list. Throws jsonscan::ParseError (invalid UTF-8, a parse error, a refused record).
std::vector<Block> read_block_list(std::string_view text);
// The compact array; "[]" when empty, no trailing newline.
std::string write_block_list(const std::vector<Block>& blocks);

}  // namespace corvane
