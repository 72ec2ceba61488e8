#include "core/request.hpp"

#include <string>

namespace corvane {

Json parse_request(std::string_view text) {
    if (text.size() > MAX_REQUEST_BYTES)
        throw RequestTooLarge("request too large: " + std::to_string(text.size()) + " bytes, at most " +
                              std::to_string(MAX_REQUEST_BYTES));
    // The reader itself keeps its own stack on the heap; the callback sees every array and
    // object as it opens, at its depth (0 for the outermost value), and stops the reading there.
    return Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= MAX_REQUEST_DEPTH)
            throw RequestTooLarge("request nested too deeply: more than " + std::to_string(MAX_REQUEST_DEPTH) +
                                  " levels of arrays and objects");
        return true;
    });
}

}  // namespace corvane
