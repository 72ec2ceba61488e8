#pragma once
// The one table of named commands through which the page reaches the host.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.hpp"
#include "core/args.hpp"
#include "core/json.hpp"

namespace corvane {

class TaskRuntime;

enum class Mode {
    Sync,  // runs on the calling (main) thread inside the call
    Task,  // handed to the task runtime; answers when it ends (the update commands, and the
           // screenshot, which would otherwise hold the window for a capture and two encodes)
};

struct Command {
    std::string_view name;
    Mode mode;
    Answer (*body)(const Args&);
};

// All sixteen commands, in the order of the table.
const std::vector<Command>& command_table();

// Exact, case-sensitive lookup; null when the name is not in the table.
const Command* find_command(std::string_view name);

// Receives the one answer of a call. For task commands it is called on a worker thread.
using Reply = std::function<void(const Answer&)>;

// The page-call handler. Answers false (and leaves `reply` alone) when the name is not in the
// table; the caller then rejects the call with not_found_error. When it answers true the call
// has been answered, or handed to a task that will answer it.
bool dispatch_command(std::string_view name, const Json& args, const Reply& reply, TaskRuntime& tasks);

// The shell's own error texts.
std::string not_found_error(std::string_view name);
std::string invalid_args_error(std::string_view command, const ArgError& e);

// Runs one command body with argument errors and stray exceptions turned into error texts.
Answer run_command(const Command& cmd, const Json& args);

}  // namespace corvane
