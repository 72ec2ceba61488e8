#include "core/args.hpp"

namespace corvane {

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: {
            std::string s = v.get<std::string>();
            if (s.size() > 60) s = s.substr(0, 60) + "…";
            return "string " + Json(s).dump();
        }
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

const Json& Args::require(const char* key) const {
    if (!obj_.is_object()) throw ArgError{key, "missing required key " + std::string(key)};
    auto it = obj_.find(key);
    if (it == obj_.end()) throw ArgError{key, "missing required key " + std::string(key)};
    return *it;
}

std::string Args::text(const char* key) const {
    const Json& v = require(key);
    if (!v.is_string()) throw ArgError{key, "invalid type: " + describe_json(v) + ", expected a string"};
    return v.get<std::string>();
}

std::vector<std::string> Args::texts(const char* key) const {
    const Json& v = require(key);
    if (!v.is_array()) throw ArgError{key, "invalid type: " + describe_json(v) + ", expected a sequence"};
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& item : v) {
        if (!item.is_string())
            throw ArgError{key, "invalid type: " + describe_json(item) + ", expected a string"};
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace corvane
