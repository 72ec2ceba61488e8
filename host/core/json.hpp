#pragma once
// One JSON type for the whole host: objects keep their members in insertion order,
// so answers and files come out with their fields in declared order.
#include <nlohmann/json.hpp>

namespace corvane {
using Json = nlohmann::ordered_json;

// Compact text, as every answer and file of the host is written.
inline std::string to_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::strict); }
}  // namespace corvane
