#pragma once
// A strict, allocation-light JSON scanner for the stores' records. Unlike a DOM parser it lets a
// record reader see every key as written (so a key given twice can be refused), tell a JSON
// integer from a number with a fraction or exponent, and report where in the text a record
// went wrong. Errors are ParseError, whose text ends with the line and column of the fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::jsonscan {

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

// True when `text` holds nothing but Unicode white space (the empty text included). `text` must
// be valid UTF-8.
bool unicode_blank(std::string_view text);

// Appends `s` as a JSON string: quotation mark, backslash and control characters escaped, every
// other byte written as it is.
void append_string(std::string& out, std::string_view s);
// The same without the quotation marks: the text's canonical escaped form. Two texts are equal
// exactly when their escaped forms are.
void append_escaped(std::string& out, std::string_view s);
inline std::string escaped(std::string_view s) {
    std::string out;
    append_escaped(out, s);
    return out;
}

class Scanner {
public:
    // `positions`: whether error texts carry " at line L column C" (off for text that the host
    // made itself from an already parsed value, where a position would mean nothing).
    explicit Scanner(std::string_view text, bool positions = true) : s_(text), positions_(positions) {}

    enum class Kind { End, Null, Bool, Number, String, Array, Object, Invalid };

    void ws() {
        // Compact text has no white space: one comparison, and the loop only when there is some.
        if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) <= ' ') ws_slow();
    }
    // The kind of the value starting at the next non-white-space character.
    Kind peek();
    bool at_end() {
        ws();
        return pos_ == s_.size();
    }
    // Consumes `c` after white space when it is next; answers whether it was.
    bool consume(char c);
    // Requires `c` next (after white space); `what` names it in the error text.
    void expect(char c);

    std::string string();
    // A string value in its canonical escaped form (see append_escaped), without decoding it
    // when it is written that way already, as every file the host wrote is.
    std::string escaped_string();
    // The same as a view: into the scanned text when the string is written in the canonical
    // form there, else into a buffer that the next call reuses.
    std::string_view escaped_text();
    // An object key: a view of its bytes when it is written without escapes, else of its
    // decoded text in a buffer that the next call reuses. Faults as string().
    std::string_view key();
    bool boolean();
    void null();
    // A JSON integer within the signed 64-bit range; numbers with a fraction or an exponent and
    // numbers outside the range are refused.
    std::int64_t int64();
    // Checks one well-formed value of any kind and steps over it.
    void skip_value();

    // "invalid type: <what is next>, expected <expected>" at the next value.
    [[noreturn]] void type_error(const char* expected);
    [[noreturn]] void fail(const std::string& msg) { fail_at(pos_, msg); }
    [[noreturn]] void fail_at(std::size_t pos, const std::string& msg);

    std::size_t pos() const { return pos_; }
    // A short description of the value at the next position ("null", "string \"x\"", "map").
    std::string describe_next();

private:
    void ws_slow();
    void skip_number(bool& integral);
    void skip_value_at(int depth);

    std::string_view s_;
    std::size_t pos_ = 0;
    bool positions_;
    std::string scratch_;  // reused by string() for texts with escapes
    std::string escaped_scratch_, key_scratch_;
};

}  // namespace corvane::jsonscan
