// Fuzz target for the record readers: the spool file's Block list, one Block, and ShotMeta.
// Beyond "does not crash", it checks that whatever a reader accepts is well-formed JSON, and
// that the writers' output reads back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/block.hpp"
#include "store/json_scan.hpp"
#include "store/shot_store.hpp"

using namespace corvane;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// nlohmann's reader as the reference for well-formed JSON, except that it refuses numbers
// beyond the double range, which the grammar allows (and our readers skip in unknown keys).
bool json_well_formed(std::string_view text) {
    if (nlohmann::json::accept(text)) return true;
    try {
        (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::string_view(e.what()).find("number overflow") != std::string_view::npos;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    try {
        std::vector<Block> blocks = read_block_list(text);
        check(jsonscan::unicode_blank(text) || json_well_formed(text));
        std::string out = write_block_list(blocks);
        check(json_well_formed(out));
        check(read_block_list(out) == blocks);
        check(write_block_list(read_block_list(out)) == out);
    } catch (const jsonscan::ParseError&) {
    }

    try {
        Block b = read_block_text(text);
        check(json_well_formed(text));
        std::string out = write_block(b);
        check(read_block_text(out, false) == b);
    } catch (const jsonscan::ParseError&) {
    }

    // The fast escaped-form reading of a string agrees with decoding it and escaping it again.
    if (jsonscan::valid_utf8(text)) {
        std::string plain, fast;
        bool plain_ok = true, fast_ok = true;
        try {
            jsonscan::Scanner a(text);
            plain = a.string();
        } catch (const jsonscan::ParseError&) {
            plain_ok = false;
        }
        try {
            jsonscan::Scanner b(text);
            fast = b.escaped_string();
        } catch (const jsonscan::ParseError&) {
            fast_ok = false;
        }
        check(plain_ok == fast_ok);
        if (plain_ok) check(fast == jsonscan::escaped(plain));
    }

    if (auto meta = try_read_shot_meta_json(text)) {
        check(json_well_formed(text));
        std::string out = write_shot_meta_json(*meta);
        auto back = try_read_shot_meta_json(out);
        check(back && back->block_id == meta->block_id && back->captured_at == meta->captured_at);
    }
    return 0;
}
