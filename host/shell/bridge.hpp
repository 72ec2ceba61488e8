#pragma once
// The page bridge: the page-side scripts and the message channel through which the page calls
// host commands (no grant needed) and shell operations (checked against the permission set).
#include "core/answer.hpp"
#include "core/json.hpp"

namespace corvane {

class MainWindow;

void install_bridge(MainWindow& window);

// One shell operation ("window|minimize", ...) already allowed by the permission set.
Answer shell_operation(MainWindow& window, const std::string& op, const Json& args);

// The answer as the page-side script reads it: {"ok": value} or {"error": text}.
std::string answer_envelope(const Answer& a);

// The text of a refused shell operation.
std::string not_allowed_error(const std::string& op);

}  // namespace corvane
