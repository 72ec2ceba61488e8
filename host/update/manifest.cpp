#include "update/manifest.hpp"

#include <regex>

#include "core/json.hpp"
#include "update/error.hpp"
#include "update/semver.hpp"

namespace corvane::update {
namespace {

[[noreturn]] void bad(const std::string& why) { throw UpdateError("the release manifest is not valid: " + why); }

std::optional<std::string> optional_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) bad(std::string("`") + key + "` is not a text");
    return it->get<std::string>();
}

std::string required_text(const Json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) bad(where + "`" + key + "` is missing or not a text");
    return it->get<std::string>();
}

bool is_rfc3339(const std::string& s) {
    static const std::regex re(
        R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt ]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)$)");
    return std::regex_match(s, re);
}

// An absolute http or https address with a host.
bool is_web_url(const std::string& s) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (s.size() > scheme.size() && s.compare(0, scheme.size(), scheme) == 0) {
            char first = s[scheme.size()];
            return first != '/' && first != '?' && first != '#' &&
                   s.find_first_of(" \t\r\n") == std::string::npos;
        }
    }
    return false;
}

struct Entry {
    std::string url, signature;
};

Entry read_entry(const Json& obj, const std::string& where) {
    if (!obj.is_object()) bad(where + "is not an object");
    Entry e{required_text(obj, "url", where), required_text(obj, "signature", where)};
    if (!is_web_url(e.url)) bad(where + "`url` is not an http or https address");
    return e;
}

}  // namespace

std::optional<Update> select_update(std::string_view manifest_text, const std::string& target, const std::string& kind,
                                    const std::string& current_version) {
    auto current = parse_version(current_version);
    if (!current) throw UpdateError("the running version `" + current_version + "` is not a semantic version");

    Json doc;
    try {
        doc = Json::parse(manifest_text);
    } catch (const std::exception& e) {
        bad(std::string("not JSON (") + e.what() + ")");
    }
    if (!doc.is_object()) bad("not a JSON object");

    Update up;
    up.version = required_text(doc, "version", "");
    auto offered = parse_version(up.version);
    if (!offered) bad("`version` is not a semantic version: " + up.version);
    up.version = offered->to_string();  // "v1.2.3" is offered as "1.2.3"
    up.notes = optional_text(doc, "notes");
    up.pub_date = optional_text(doc, "pub_date");
    if (up.pub_date && !is_rfc3339(*up.pub_date)) bad("`pub_date` is not an RFC 3339 date and time");

    Entry entry;
    auto platforms = doc.find("platforms");
    if (platforms != doc.end()) {
        if (!platforms->is_object()) bad("`platforms` is not an object");
        std::vector<std::string> names;
        if (!kind.empty()) names.push_back(target + "-" + kind);
        names.push_back(target);
        const Json* found = nullptr;
        for (const std::string& name : names) {
            auto it = platforms->find(name);
            if (it != platforms->end()) {
                found = &*it;
                up.target = name;
                break;
            }
        }
        if (!found)
            throw UpdateError("the release manifest has no entry for the target `" + names.front() + "`" +
                              (names.size() > 1 ? " or `" + names.back() + "`" : std::string()));
        entry = read_entry(*found, "the entry `" + up.target + "`: ");
    } else {
        if (!doc.contains("url") && !doc.contains("signature"))
            bad("it has neither `platforms` nor `url` and `signature`");
        entry = read_entry(doc, "");
        up.target = target;
    }
    up.url = entry.url;
    up.signature = entry.signature;
    up.current_version = current_version;

    if (compare(*offered, *current) <= 0) return std::nullopt;
    return up;
}

}  // namespace corvane::update
