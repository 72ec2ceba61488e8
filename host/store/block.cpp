#include "store/block.hpp"

#include <charconv>

#include "store/json_scan.hpp"

namespace corvane {

using jsonscan::Scanner;

namespace {

enum class Type { Text, OptText, Bool, Int };
// How a field missing from an object is treated.
enum class Absent { Refused, Default };

struct Field {
    const char* name;
    Type type;
    Absent absent;
};

constexpr int kFields = 20;
constexpr int kArrayFields = 18;    // the array form ends with project_id
constexpr int kArrayRequired = 14;  // local_id .. synced

constexpr Field kField[kFields] = {
    {"local_id", Type::Text, Absent::Refused},     {"id", Type::Text, Absent::Refused},
    {"workspace_id", Type::OptText, Absent::Default}, {"user_id", Type::OptText, Absent::Default},
    {"started_at", Type::Text, Absent::Refused},   {"focus", Type::Text, Absent::Refused},
    {"active_app", Type::OptText, Absent::Default}, {"is_manual", Type::Bool, Absent::Refused},
    {"activity_pct", Type::Int, Absent::Refused},  {"mouse_pct", Type::Int, Absent::Refused},
    {"keyboard_pct", Type::Int, Absent::Refused},  {"minutes", Type::Text, Absent::Refused},
    {"tracked_secs", Type::Int, Absent::Refused},  {"synced", Type::Bool, Absent::Refused},
    {"session_id", Type::OptText, Absent::Default}, {"seq", Type::Int, Absent::Default},
    {"gaps", Type::Text, Absent::Default},         {"project_id", Type::OptText, Absent::Default},
    {"is_complete", Type::Bool, Absent::Default},  {"credited_to", Type::Int, Absent::Default},
};

// `hint`: the index expected next; keys usually come in declared order.
int field_index(std::string_view key, int hint) {
    if (hint >= 0 && hint < kFields && key == kField[hint].name) return hint;
    for (int i = 0; i < kFields; ++i)
        if (key == kField[i].name) return i;
    return -1;
}

// Reads field i's value at the scanner into b.
void read_field(Scanner& sc, Block& b, int i) {
    auto text = [&](std::string& dst) { dst.assign(sc.escaped_text()); };
    auto opt = [&](std::optional<std::string>& dst) {
        if (sc.peek() == Scanner::Kind::Null) {
            sc.null();
            dst.reset();
        } else {
            if (sc.peek() != Scanner::Kind::String) sc.type_error("a string or null");
            dst.emplace(sc.escaped_text());
        }
    };
    switch (i) {
        case 0: text(b.local_id); break;
        case 1: text(b.id); break;
        case 2: opt(b.workspace_id); break;
        case 3: opt(b.user_id); break;
        case 4: text(b.started_at); break;
        case 5: text(b.focus); break;
        case 6: opt(b.active_app); break;
        case 7: b.is_manual = sc.boolean(); break;
        case 8: b.activity_pct = sc.int64(); break;
        case 9: b.mouse_pct = sc.int64(); break;
        case 10: b.keyboard_pct = sc.int64(); break;
        case 11: text(b.minutes); break;
        case 12: b.tracked_secs = sc.int64(); break;
        case 13: b.synced = sc.boolean(); break;
        case 14: opt(b.session_id); break;
        case 15: b.seq = sc.int64(); break;
        case 16: text(b.gaps); break;
        case 17: opt(b.project_id); break;
        case 18: b.is_complete = sc.boolean(); break;
        case 19: b.credited_to = sc.int64(); break;
    }
}

// Texts are held escaped already: only the quotation marks are added.
void append_text(std::string& out, const std::string& escaped) {
    out += '"';
    out += escaped;
    out += '"';
}

void append_opt(std::string& out, const std::optional<std::string>& v) {
    if (v) append_text(out, *v);
    else out += "null";
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

Block read_block(Scanner& sc) {
    Block b;
    switch (sc.peek()) {
        case Scanner::Kind::Object: {
            sc.expect('{');
            bool seen[kFields] = {};
            int next = 0;
            std::vector<std::string> other_keys;  // unknown keys, only to refuse one given twice
            if (!sc.consume('}')) {
                do {
                    sc.ws();
                    std::size_t key_at = sc.pos();
                    if (sc.peek() != Scanner::Kind::String) sc.fail("key must be a string");
                    const std::string_view key = sc.key();  // valid until the next key
                    sc.expect(':');
                    int i = field_index(key, next);
                    if (i < 0) {
                        for (const std::string& k : other_keys)
                            if (k == key) sc.fail_at(key_at, "duplicate field `" + std::string(key) + "`");
                        other_keys.emplace_back(key);
                        sc.skip_value();
                        continue;
                    }
                    if (seen[i]) sc.fail_at(key_at, "duplicate field `" + std::string(key) + "`");
                    seen[i] = true;
                    next = i + 1;
                    read_field(sc, b, i);
                } while (sc.consume(','));
                sc.expect('}');
            }
            for (int i = 0; i < kFields; ++i)
                if (!seen[i] && kField[i].absent == Absent::Refused)
                    sc.fail(std::string("missing field `") + kField[i].name + "`");
            return b;
        }
        case Scanner::Kind::Array: {
            sc.ws();
            std::size_t start = sc.pos();
            sc.expect('[');
            int count = 0;
            if (!sc.consume(']')) {
                do {
                    if (count == kArrayFields) {
                        // Count the whole array for the error text.
                        int total = count;
                        do {
                            sc.skip_value();
                            ++total;
                        } while (sc.consume(','));
                        sc.expect(']');
                        sc.fail_at(start, "invalid length " + std::to_string(total) +
                                              ", expected struct Block with 18 elements");
                    }
                    read_field(sc, b, count);
                    ++count;
                } while (sc.consume(','));
                sc.expect(']');
            }
            if (count < kArrayRequired)
                sc.fail_at(start, "invalid length " + std::to_string(count) + ", expected struct Block with 18 elements");
            return b;
        }
        default:
            sc.type_error("struct Block");
    }
}

Block read_block_text(std::string_view text, bool positions) {
    if (!jsonscan::valid_utf8(text)) throw jsonscan::ParseError("stream did not contain valid UTF-8");
    Scanner sc(text, positions);
    Block b = read_block(sc);
    if (!sc.at_end()) sc.fail("trailing characters");
    return b;
}

void append_block(std::string& out, const Block& b) {
    out += "{\"local_id\":";
    append_text(out, b.local_id);
    out += ",\"id\":";
    append_text(out, b.id);
    out += ",\"workspace_id\":";
    append_opt(out, b.workspace_id);
    out += ",\"user_id\":";
    append_opt(out, b.user_id);
    out += ",\"started_at\":";
    append_text(out, b.started_at);
    out += ",\"focus\":";
    append_text(out, b.focus);
    out += ",\"active_app\":";
    append_opt(out, b.active_app);
    out += ",\"is_manual\":";
    out += b.is_manual ? "true" : "false";
    out += ",\"activity_pct\":";
    append_int(out, b.activity_pct);
    out += ",\"mouse_pct\":";
    append_int(out, b.mouse_pct);
    out += ",\"keyboard_pct\":";
    append_int(out, b.keyboard_pct);
    out += ",\"minutes\":";
    append_text(out, b.minutes);
    out += ",\"tracked_secs\":";
    append_int(out, b.tracked_secs);
    out += ",\"synced\":";
    out += b.synced ? "true" : "false";
    out += ",\"session_id\":";
    append_opt(out, b.session_id);
    out += ",\"seq\":";
    append_int(out, b.seq);
    out += ",\"gaps\":";
    append_text(out, b.gaps);
    out += ",\"project_id\":";
    append_opt(out, b.project_id);
    if (!b.is_complete) out += ",\"is_complete\":false";
    if (b.credited_to != 0) {
        out += ",\"credited_to\":";
        append_int(out, b.credited_to);
    }
    out += '}';
}

std::string write_block(const Block& b) {
    std::string out;
    append_block(out, b);
    return out;
}

std::vector<Block> read_block_list(std::string_view text) {
    if (!jsonscan::valid_utf8(text)) throw jsonscan::ParseError("stream did not contain valid UTF-8");
    std::vector<Block> out;
    if (jsonscan::unicode_blank(text)) return out;
    Scanner sc(text);
    if (sc.peek() != Scanner::Kind::Array) sc.type_error("a sequence");
    sc.expect('[');
    if (!sc.consume(']')) {
        do out.push_back(read_block(sc));
        while (sc.consume(','));
        sc.expect(']');
    }
    if (!sc.at_end()) sc.fail("trailing characters");
    return out;
}

std::string write_block_list(const std::vector<Block>& blocks) {
    std::string out;
    std::size_t guess = 2;
    for (const Block& b : blocks) guess += 320 + b.minutes.size() + b.gaps.size() + b.focus.size();
    out.reserve(guess + guess / 8);
    out += '[';
    bool first = true;
    for (const Block& b : blocks) {
        if (!first) out += ',';
        first = false;
        append_block(out, b);
    }
    out += ']';
    return out;
}

}  // namespace corvane
