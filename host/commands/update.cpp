#include "commands/update.hpp"

namespace corvane::cmd {

Answer update_available(const Args&) { return Answer::failure("update_available is not available in this build yet"); }

Answer run_update(const Args&) { return Answer::failure("run_update is not available in this build yet"); }

}  // namespace corvane::cmd
