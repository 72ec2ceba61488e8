#pragma once
// The computer's own name, as the system reports it.
#include <string>

namespace corvane {

// The host name, with white space trimmed; empty when it cannot be read.
std::string system_computer_name();

}  // namespace corvane
