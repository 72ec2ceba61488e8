// The ShotMeta record's reader and writer (meta.json). Kept apart from the folder code so that
// the record can be tested and fuzzed on its own.
#include <algorithm>
#include <vector>

#include "store/json_scan.hpp"
#include "store/shot_store.hpp"

namespace corvane {

std::string write_shot_meta_json(const ShotMeta& meta) {
    std::string out = "{\"block_id\":";
    jsonscan::append_string(out, meta.block_id);
    out += ",\"captured_at\":";
    jsonscan::append_string(out, meta.captured_at);
    out += '}';
    return out;
}

ShotMeta read_shot_meta_json(std::string_view text) {
    using jsonscan::Scanner;
    if (!jsonscan::valid_utf8(text)) throw jsonscan::ParseError("stream did not contain valid UTF-8");
    Scanner sc(text);
    ShotMeta meta;
    switch (sc.peek()) {
        case Scanner::Kind::Object: {
            sc.expect('{');
            bool have_id = false, have_at = false;
            std::vector<std::string> other_keys;
            if (!sc.consume('}')) {
                do {
                    std::size_t key_at = (sc.ws(), sc.pos());
                    if (sc.peek() != Scanner::Kind::String) sc.fail("key must be a string");
                    std::string key = sc.string();
                    sc.expect(':');
                    auto take = [&](bool& have, std::string& field) {
                        if (have) sc.fail_at(key_at, "duplicate field `" + key + "`");
                        have = true;
                        field = sc.string();
                    };
                    if (key == "block_id") take(have_id, meta.block_id);
                    else if (key == "captured_at") take(have_at, meta.captured_at);
                    else {
                        if (std::find(other_keys.begin(), other_keys.end(), key) != other_keys.end())
                            sc.fail_at(key_at, "duplicate field `" + key + "`");
                        other_keys.push_back(std::move(key));
                        sc.skip_value();
                    }
                } while (sc.consume(','));
                sc.expect('}');
            }
            if (!have_id) sc.fail("missing field `block_id`");
            if (!have_at) sc.fail("missing field `captured_at`");
            break;
        }
        case Scanner::Kind::Array: {
            sc.expect('[');
            int count = 0;
            if (!sc.consume(']')) {
                do {
                    if (count == 2) sc.fail("invalid length 3, expected struct ShotMeta with 2 elements");
                    (count == 0 ? meta.block_id : meta.captured_at) = sc.string();
                    ++count;
                } while (sc.consume(','));
                sc.expect(']');
            }
            if (count < 2)
                sc.fail("invalid length " + std::to_string(count) + ", expected struct ShotMeta with 2 elements");
            break;
        }
        default:
            sc.type_error("struct ShotMeta");
    }
    if (!sc.at_end()) sc.fail("trailing characters");
    return meta;
}

std::optional<ShotMeta> try_read_shot_meta_json(std::string_view text) noexcept {
    try {
        return read_shot_meta_json(text);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace corvane
