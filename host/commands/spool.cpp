#include <stdexcept>

#include "commands/spool.hpp"

namespace corvane::cmd {

Answer db_save_block(const Args& args) {
    args.convert("block", [](const Json& j) { if (!j.is_object() && !j.is_array()) throw std::runtime_error("invalid type: " + describe_json(j) + ", expected struct Block"); return 0; });
    return Answer::failure("db_save_block is not available in this build yet");
}

Answer db_mark_synced(const Args& args) {
    args.texts("localIds");
    return Answer::failure("db_mark_synced is not available in this build yet");
}

Answer db_load_unsynced(const Args&) { return Answer::failure("db_load_unsynced is not available in this build yet");
}

Answer db_count_unsynced(const Args&) { return Answer::failure("db_count_unsynced is not available in this build yet");
}

}  // namespace corvane::cmd
