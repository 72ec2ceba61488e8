#include "store/json_scan.hpp"

#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::jsonscan {

namespace {

// Decodes one UTF-8 sequence at s[i]; answers its length, or 0 when it is not well-formed.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    unsigned char c = p[i];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    std::uint32_t min;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = p[i + k];
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_unicode_space(std::uint32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number token for an error text, cut short when it is very long.
std::string token_text(std::string_view tok) {
    return tok.size() > 60 ? std::string(tok.substr(0, 60)) + "…" : std::string(tok);
}

// Nesting deeper than this is refused rather than risking the stack on hostile input.
constexpr int kMaxDepth = 128;

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // ASCII runs, 32 and then eight bytes at a time.
        while (i + 32 <= n) {
            std::uint64_t w[4];
            std::memcpy(w, s.data() + i, 32);
            if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
            i += 32;
        }
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t cp;
        std::size_t len = utf8_seq(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool unicode_blank(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint32_t cp;
        std::size_t len = utf8_seq(s, i, cp);
        if (len == 0 || !is_unicode_space(cp)) return false;
        i += len;
    }
    return true;
}

namespace {

// Extra output bytes each input byte needs when written in a JSON string: 1 for the two-character
// escapes, 5 for \u00XX, 0 for bytes written as they are.
struct EscapeTable {
    unsigned char extra[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) extra[c] = 5;
        for (int c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) extra[c] = 1;
    }
};
constexpr EscapeTable kEscape;

// Length of the run at p (up to n bytes) holding none of '"', '\\' or control characters.
inline std::size_t plain_run(const char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1F);
    while (i + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));  // v <= 0x1F
        int mask = _mm_movemask_epi8(hit);
        if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (i < n && !kEscape.extra[static_cast<unsigned char>(p[i])]) ++i;
    return i;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out += '"';
    append_escaped(out, s);
    out += '"';
}

void append_escaped(std::string& out, std::string_view s) {
    static const char* const kHex = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t extra = 0;
    for (std::size_t i = 0; i < n; ++i) extra += kEscape.extra[p[i]];  // branch-free, vectorises
    std::size_t at = out.size();
    out.resize(at + n + extra);
    char* w = out.data() + at;
    if (extra == 0) {
        std::memcpy(w, s.data(), n);
        w += n;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char c = p[i];
            if (!kEscape.extra[c]) {
                *w++ = static_cast<char>(c);
                continue;
            }
            *w++ = '\\';
            switch (c) {
                case '"': *w++ = '"'; break;
                case '\\': *w++ = '\\'; break;
                case '\b': *w++ = 'b'; break;
                case '\f': *w++ = 'f'; break;
                case '\n': *w++ = 'n'; break;
                case '\r': *w++ = 'r'; break;
                case '\t': *w++ = 't'; break;
                default:
                    *w++ = 'u', *w++ = '0', *w++ = '0';
                    *w++ = kHex[c >> 4];
                    *w++ = kHex[c & 0xF];
            }
        }
    }
}

void Scanner::fail_at(std::size_t pos, const std::string& msg) {
    if (!positions_) throw ParseError(msg);
    if (pos > s_.size()) pos = s_.size();
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos; ++i) {
        if (s_[i] == '\n') ++line, col = 1;
        else if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++col;  // count characters
    }
    throw ParseError(msg + " at line " + std::to_string(line) + " column " + std::to_string(col));
}

Scanner::Kind Scanner::peek() {
    ws();
    if (pos_ >= s_.size()) return Kind::End;
    switch (s_[pos_]) {
        case 'n': return Kind::Null;
        case 't': case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        case '-': return Kind::Number;
        default: return is_digit(s_[pos_]) ? Kind::Number : Kind::Invalid;
    }
}

bool Scanner::consume(char c) {
    ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
        ++pos_;
        return true;
    }
    return false;
}

void Scanner::expect(char c) {
    if (consume(c)) return;
    if (pos_ >= s_.size()) fail(std::string("EOF while parsing, expected `") + c + "`");
    fail(std::string("expected `") + c + "`");
}

std::string Scanner::describe_next() {
    switch (peek()) {
        case Kind::End: return "end of input";
        case Kind::Null: return s_.substr(pos_, 4) == "null" ? "null" : "invalid value";
        case Kind::Bool:
            if (s_.substr(pos_, 4) == "true") return "boolean `true`";
            if (s_.substr(pos_, 5) == "false") return "boolean `false`";
            return "invalid value";
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
        case Kind::Invalid: return "invalid value";
        case Kind::Number: {
            std::size_t start = pos_, save = pos_;
            bool integral = true;
            try {
                skip_number(integral);
            } catch (const ParseError&) {
                pos_ = save;
                return "invalid number";
            }
            std::string tok = token_text(s_.substr(start, pos_ - start));
            pos_ = save;
            return (integral ? "integer `" : "floating point `") + tok + "`";
        }
        case Kind::String: {
            std::size_t save = pos_;
            std::string v;
            try {
                v = string();
            } catch (const ParseError&) {
                pos_ = save;
                return "string";
            }
            pos_ = save;
            if (v.size() > 60) {
                std::size_t cut = 60;
                while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
                v = v.substr(0, cut) + "…";
            }
            std::string out = "string ";
            append_string(out, v);
            return out;
        }
    }
    return "value";
}

void Scanner::type_error(const char* expected) {
    ws();
    std::size_t at = pos_;
    fail_at(at, "invalid type: " + describe_next() + ", expected " + expected);
}

std::string Scanner::string() {
    ws();
    if (pos_ >= s_.size() || s_[pos_] != '"') type_error("a string");
    ++pos_;
    const std::size_t n = s_.size();
    // The common case, a text without escapes, is one copy. Otherwise decode into a scratch buffer
    // sized by the raw text (never longer than the decoded one) and copy that once.
    std::size_t end = pos_ + plain_run(s_.data() + pos_, n - pos_);
    if (end < n && s_[end] == '"') {
        std::string out(s_.data() + pos_, end - pos_);
        pos_ = end + 1;
        return out;
    }
    std::string& out = scratch_;
    out.resize(n - pos_);
    char* w = out.data();
    std::memcpy(w, s_.data() + pos_, end - pos_);
    w += end - pos_;
    pos_ = end;
    for (;;) {
        // Copy the plain bytes with local state only (no member loads or stores in the loop).
        {
            const unsigned char* src = reinterpret_cast<const unsigned char*>(s_.data());
            std::size_t i = pos_;
            char* wl = w;
            while (i < n && !kEscape.extra[src[i]]) *wl++ = static_cast<char>(src[i++]);
            pos_ = i;
            w = wl;
        }
        if (pos_ >= n) fail_at(n, "EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') break;
        if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (++pos_ >= n) fail_at(n, "EOF while parsing a string");
        char e = s_[pos_++];
        switch (e) {
            case '"': *w++ = '"'; break;
            case '\\': *w++ = '\\'; break;
            case '/': *w++ = '/'; break;
            case 'b': *w++ = '\b'; break;
            case 'f': *w++ = '\f'; break;
            case 'n': *w++ = '\n'; break;
            case 'r': *w++ = '\r'; break;
            case 't': *w++ = '\t'; break;
            case 'u': {
                auto read4 = [&](std::uint32_t& v) {
                    if (pos_ + 4 > n) fail_at(n, "EOF while parsing a string");
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        int h = hex_value(s_[pos_ + k]);
                        if (h < 0) fail_at(pos_ + k, "invalid escape");
                        v = (v << 4) | static_cast<std::uint32_t>(h);
                    }
                    pos_ += 4;
                };
                std::uint32_t cp;
                std::size_t at = pos_ - 2;
                read4(cp);
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(at, "lone surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 2 > n || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                        fail_at(at, "lone surrogate in hex escape");
                    pos_ += 2;
                    std::uint32_t lo;
                    read4(lo);
                    if (lo < 0xDC00 || lo > 0xDFFF) fail_at(at, "lone surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                std::string enc;
                append_utf8(enc, cp);
                std::memcpy(w, enc.data(), enc.size());
                w += enc.size();
                break;
            }
            default: fail_at(pos_ - 1, "invalid escape");
        }
    }
    ++pos_;  // the closing quotation mark
    return std::string(out.data(), static_cast<std::size_t>(w - out.data()));
}

std::string Scanner::escaped_string() { return std::string(escaped_text()); }

std::string_view Scanner::escaped_text() {
    ws();
    if (pos_ >= s_.size() || s_[pos_] != '"') type_error("a string");
    const std::size_t n = s_.size();
    const auto* src = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t start = pos_ + 1;
    auto lower_hex = [](unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // The length of the canonical escape at src[at] (a backslash), or 0 when it is written
    // another way (or is faulty): then the text is decoded and escaped again.
    auto canonical_escape = [&](std::size_t at) -> std::size_t {
        if (at + 1 >= n) return 0;
        unsigned char e = src[at + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') return 2;
        // \u00XX is the canonical form only for the control characters without a short escape.
        if (e == 'u' && at + 5 < n && src[at + 2] == '0' && src[at + 3] == '0' &&
            (src[at + 4] == '0' || src[at + 4] == '1') && lower_hex(src[at + 5])) {
            int v = (src[at + 4] - '0') * 16 + hex_value(static_cast<char>(src[at + 5]));
            if (v != '\b' && v != '\t' && v != '\n' && v != '\f' && v != '\r') return 6;
        }
        return 0;
    };
    auto done = [&](std::size_t end) {
        pos_ = end + 1;
        return s_.substr(start, end - start);
    };
    std::size_t i = start;
#if defined(__SSE2__)
    // Sixteen bytes at a time. The minute lists are dense with escaped quotation marks: a block
    // whose every backslash is a lone one followed by one of " b f n r t (each the canonical
    // escape of its character) is checked from its bit masks alone; any other block has its
    // special bytes handled one by one.
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1F);
    const __m128i e_b = _mm_set1_epi8('b'), e_f = _mm_set1_epi8('f'), e_n = _mm_set1_epi8('n'),
                  e_r = _mm_set1_epi8('r'), e_t = _mm_set1_epi8('t');
    while (i + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i is_quote = _mm_cmpeq_epi8(v, quote), is_slash = _mm_cmpeq_epi8(v, slash);
        const __m128i is_ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v);  // v <= 0x1F
        {
            const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(is_quote));
            const unsigned b = static_cast<unsigned>(_mm_movemask_epi8(is_slash));
            const unsigned c = static_cast<unsigned>(_mm_movemask_epi8(is_ctl));
            const __m128i short_escape =
                _mm_or_si128(_mm_or_si128(_mm_or_si128(is_quote, _mm_cmpeq_epi8(v, e_b)),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, e_f), _mm_cmpeq_epi8(v, e_n))),
                             _mm_or_si128(_mm_cmpeq_epi8(v, e_r), _mm_cmpeq_epi8(v, e_t)));
            const unsigned a = static_cast<unsigned>(_mm_movemask_epi8(short_escape));
            const unsigned escaped = (b << 1) & 0xFFFFu;  // bytes right after a backslash
            const unsigned end = q & ~escaped;             // quotation marks that close the text
            const unsigned before = end ? (end & (0u - end)) - 1 : 0xFFFFu;  // bytes before the close
            const bool plain = ((c | (escaped & ~a)) & before) == 0 && (end || !(b & 0x8000u));
            if (plain) {
                if (end) return done(i + static_cast<std::size_t>(__builtin_ctz(end)));
                i += 16;
                continue;
            }
        }
        __m128i hit = _mm_or_si128(_mm_or_si128(is_quote, is_slash), is_ctl);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        std::size_t next = i + 16;
        while (mask) {
            std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (src[at] == '"') return done(at);
            std::size_t len = src[at] == '\\' ? canonical_escape(at) : 0;
            if (len == 0) goto slow;
            std::size_t after = at + len;
            if (after >= i + 16) {
                next = after;
                break;
            }
            mask &= ~((1u << (after - i)) - 1);
        }
        i = next;
    }
#endif
    for (;;) {
        while (i < n && !kEscape.extra[src[i]]) ++i;
        if (i >= n) break;
        if (src[i] == '"') return done(i);
        std::size_t len = src[i] == '\\' ? canonical_escape(i) : 0;
        if (len == 0) break;
        i += len;
    }
#if defined(__SSE2__)
slow:
#endif
    std::string plain = string();  // reports a fault with its position
    escaped_scratch_.clear();
    append_escaped(escaped_scratch_, plain);
    return escaped_scratch_;
}

std::string_view Scanner::key() {
    ws();
    if (pos_ >= s_.size() || s_[pos_] != '"') type_error("a string");
    const std::size_t start = pos_ + 1;
    const std::size_t end = start + plain_run(s_.data() + start, s_.size() - start);
    if (end < s_.size() && s_[end] == '"') {  // written without escapes: the bytes themselves
        pos_ = end + 1;
        return s_.substr(start, end - start);
    }
    key_scratch_ = string();
    return key_scratch_;
}

void Scanner::ws_slow() {
    while (pos_ < s_.size()) {
        char c = s_[pos_];
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') ++pos_;
        else break;
    }
}

bool Scanner::boolean() {
    ws();
    if (s_.substr(pos_, 4) == "true") {
        pos_ += 4;
        return true;
    }
    if (s_.substr(pos_, 5) == "false") {
        pos_ += 5;
        return false;
    }
    type_error("a boolean");
}

void Scanner::null() {
    ws();
    if (s_.substr(pos_, 4) != "null") type_error("null");
    pos_ += 4;
}

void Scanner::skip_number(bool& integral) {
    const std::size_t n = s_.size();
    integral = true;
    if (pos_ < n && s_[pos_] == '-') ++pos_;
    if (pos_ >= n || !is_digit(s_[pos_])) fail("invalid number");
    if (s_[pos_] == '0') ++pos_;
    else
        while (pos_ < n && is_digit(s_[pos_])) ++pos_;
    if (pos_ < n && s_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (pos_ >= n || !is_digit(s_[pos_])) fail("invalid number");
        while (pos_ < n && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (pos_ >= n || !is_digit(s_[pos_])) fail("invalid number");
        while (pos_ < n && is_digit(s_[pos_])) ++pos_;
    }
}

std::int64_t Scanner::int64() {
    if (peek() != Kind::Number) type_error("i64");
    std::size_t start = pos_;
    bool integral;
    skip_number(integral);
    std::string_view tok = s_.substr(start, pos_ - start);
    if (!integral) fail_at(start, "invalid type: floating point `" + token_text(tok) + "`, expected i64");
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (ec != std::errc() || end != tok.data() + tok.size())
        fail_at(start, "invalid value: integer `" + token_text(tok) + "`, expected i64");
    return v;
}

void Scanner::skip_value() { skip_value_at(0); }

void Scanner::skip_value_at(int depth) {
    if (depth > kMaxDepth) fail("recursion limit exceeded");
    switch (peek()) {
        case Kind::End: fail("EOF while parsing a value");
        case Kind::Invalid: fail("expected value");
        case Kind::Null: null(); return;
        case Kind::Bool: boolean(); return;
        case Kind::String: (void)string(); return;
        case Kind::Number: {
            bool integral;
            skip_number(integral);
            return;
        }
        case Kind::Array:
            ++pos_;
            if (consume(']')) return;
            do skip_value_at(depth + 1);
            while (consume(','));
            expect(']');
            return;
        case Kind::Object:
            ++pos_;
            if (consume('}')) return;
            do {
                if (peek() != Kind::String) fail("key must be a string");
                (void)string();
                expect(':');
                skip_value_at(depth + 1);
            } while (consume(','));
            expect('}');
            return;
    }
}

}  // namespace corvane::jsonscan
