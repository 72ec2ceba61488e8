// The spool reader's fast roads against its plain ones: a string read in its escaped form
// without decoding must equal decoding it and escaping it again, wherever its escapes fall
// against the scanner's 16-byte blocks; keys compare as byte ranges unless written with escapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/block.hpp"
#include "store/json_scan.hpp"

using namespace corvane;
using jsonscan::ParseError;
using jsonscan::Scanner;

namespace {

struct Read {
    bool ok = false;
    std::string value;  // the escaped form, or the error text
    std::size_t pos = 0;
};

Read fast(const std::string& text) {
    Scanner sc(text);
    try {
        std::string v(sc.escaped_text());
        return {true, v, sc.pos()};
    } catch (const ParseError& e) {
        return {false, e.what(), 0};
    }
}

Read plain(const std::string& text) {
    Scanner sc(text);
    try {
        std::string v = jsonscan::escaped(sc.string());
        return {true, v, sc.pos()};
    } catch (const ParseError& e) {
        return {false, e.what(), 0};
    }
}

}  // namespace

TEST(SpoolScan, EscapedFormEqualsDecodeAndEscapeAtEveryOffset) {
    // Each piece is placed after 0..40 plain bytes, so its backslashes and quotation marks land
    // on every position of a block, the last byte (an escape split across two blocks) included;
    // text after the closing mark may hold anything.
    const std::vector<std::string> pieces = {
        R"(\"k\":1)",          R"(\\)",           R"(\\\")",   R"(\\\\)",      R"(a\/b)",
        R"(\u0041)",           R"(\u001f\u001F)", R"(\u0009)", R"(\b\f\n\r\t)", R"(\ud83d\ude00)",
        "\xc3\xa9\xe2\x82\xac", R"(\x)",           "\x01",     R"(\u12)",       R"(\ud83d)",
    };
    const std::vector<std::string> tails = {"\"", "\",\"next\":\"\\\\u0000\"", "\"\x01\\", ""};
    for (const std::string& piece : pieces) {
        for (std::size_t lead = 0; lead <= 40; ++lead) {
            for (const std::string& tail : tails) {
                const std::string text = "\"" + std::string(lead, 'a') + piece + piece + tail;
                const Read f = fast(text), p = plain(text);
                ASSERT_EQ(f.ok, p.ok) << text << "\n" << f.value << "\n" << p.value;
                ASSERT_EQ(f.value, p.value) << text;
                ASSERT_EQ(f.pos, p.pos) << text;
            }
        }
    }
}

TEST(SpoolScan, KeysMatchAsWrittenOrEscapedAndDuplicatesAreFound) {
    const std::string rest =
        R"("id":"i","started_at":"s","focus":"","is_manual":false,"activity_pct":0,"mouse_pct":0,)"
        R"("keyboard_pct":0,"minutes":"[]","tracked_secs":1,"synced":true)";
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: accepted with local_id "L"
    } cases[] = {
        {"escaped key names the field", R"({"loc\u0061l_id":"L",)" + rest + "}", nullptr},
        {"white space everywhere", " {\n\t\"local_id\" : \"L\" ,\r\n" + rest + " } ", nullptr},
        {"unknown keys, one escaped", R"({"x":1,"\u0078y":[1,{"a":"\""}],"local_id":"L",)" + rest + "}", nullptr},
        {"same key spelt two ways", R"({"local_id":"L","local\u005fid":"M",)" + rest + "}", "duplicate field `local_id`"},
        {"unknown key twice, once escaped", R"({"x":1,"\u0078":2,"local_id":"L",)" + rest + "}", "duplicate field `x`"},
        {"key without colon", R"({"local_id" "L",)" + rest + "}", "expected `:`"},
        {"key that is not a string", R"({local_id:"L",)" + rest + "}", "key must be a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Block b = read_block_text(c.text);
            EXPECT_EQ(c.error, nullptr) << "accepted";
            EXPECT_EQ(b.local_id, "L");
            EXPECT_TRUE(b.synced);
        } catch (const ParseError& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}
