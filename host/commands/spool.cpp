#include "commands/spool.hpp"

#include <exception>

#include "store/spool_store.hpp"

namespace corvane::cmd {

namespace {

// The argument has been parsed already: read its compact text with the same reader as the file,
// so both accept and refuse exactly the same records. Positions would point into text the page
// never wrote, so the reasons carry none.
Block block_argument(const Json& j) { return read_block_text(to_compact(j), false); }

}  // namespace

Answer db_save_block(const Args& args) {
    Block block = args.convert("block", block_argument);
    try {
        spool_save_block(std::move(block));
        return Answer::success(nullptr);
    } catch (const std::exception& e) {
        return Answer::failure(e.what());
    }
}

Answer db_mark_synced(const Args& args) {
    std::vector<std::string> ids = args.texts("localIds");
    try {
        spool_mark_synced(ids);
        return Answer::success(nullptr);
    } catch (const std::exception& e) {
        return Answer::failure(e.what());
    }
}

Answer db_load_unsynced(const Args&) {
    try {
        return Answer::success(Json::parse(write_block_list(spool_load_unsynced())));
    } catch (const std::exception& e) {
        return Answer::failure(e.what());
    }
}

Answer db_count_unsynced(const Args&) {
    try {
        return Answer::success(spool_count_unsynced());
    } catch (const std::exception& e) {
        return Answer::failure(e.what());
    }
}

}  // namespace corvane::cmd
