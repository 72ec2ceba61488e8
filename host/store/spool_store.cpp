#include "store/spool_store.hpp"

#include <algorithm>
#include <mutex>
#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <unordered_set>

#include "platform/data_dir.hpp"
#include "store/fs_util.hpp"
#include "store/json_scan.hpp"

namespace corvane {

namespace fs = std::filesystem;

fs::path spool_path() {
    fs::path dir = fsutil::app_data_dir();
    fsutil::make_dirs(dir);
    return dir / "spool.json";
}

std::vector<Block> read_spool() {
    fs::path path = spool_path();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        // A file that is there but whose status can't be read is not an empty spool: saying so
        // would let the next write replace blocks that may still be in it.
        throw std::runtime_error(fsutil::errno_text(errno));
    }
    return read_block_list(fsutil::read_file(path));
}

void prune_synced(std::vector<Block>& blocks) {
    std::size_t synced = static_cast<std::size_t>(
        std::count_if(blocks.begin(), blocks.end(), [](const Block& b) { return b.synced; }));
    if (synced <= MAX_SYNCED_KEPT) return;
    std::size_t drop = synced - MAX_SYNCED_KEPT;
    std::erase_if(blocks, [&](const Block& b) {
        if (!b.synced || drop == 0) return false;
        --drop;
        return true;
    });
}

void write_spool(std::vector<Block> blocks) {
    fs::path path = spool_path();
    prune_synced(blocks);
    fsutil::replace_file(path, write_block_list(blocks), 0600);
}

namespace {
// The spool commands run one at a time, each from its read to its write, on whichever thread
// calls them.
std::mutex spool_mutex;

// A second copy of the host may run on the same data folder (when the hand-over to the running
// copy failed): the changing commands also hold a lock on a file next to the spool, from their
// read to their write, so that neither copy writes back a list that misses the other's change.
// The readers need no lock: the file is only ever replaced whole.
fsutil::FileLock lock_spool_file() { return fsutil::FileLock(spool_path().parent_path() / "spool.lock"); }
}  // namespace

void spool_save_block(Block block) {
    std::lock_guard<std::mutex> lock(spool_mutex);
    const fsutil::FileLock file_lock = lock_spool_file();
    std::vector<Block> blocks = read_spool();
    std::erase_if(blocks, [&](const Block& b) { return b.local_id == block.local_id; });
    blocks.push_back(std::move(block));
    write_spool(std::move(blocks));
}

void spool_mark_synced(const std::vector<std::string>& local_ids) {
    std::lock_guard<std::mutex> lock(spool_mutex);
    const fsutil::FileLock file_lock = lock_spool_file();
    std::vector<Block> blocks = read_spool();
    std::unordered_set<std::string> ids;  // in the escaped form the blocks hold
    for (const std::string& id : local_ids) ids.insert(jsonscan::escaped(id));
    for (Block& b : blocks)
        if (ids.count(b.local_id)) b.synced = true;
    write_spool(std::move(blocks));
}

std::vector<Block> spool_load_unsynced() {
    std::lock_guard<std::mutex> lock(spool_mutex);
    std::vector<Block> blocks = read_spool();
    std::erase_if(blocks, [](const Block& b) { return b.synced; });
    return blocks;
}

std::int64_t spool_count_unsynced() {
    std::lock_guard<std::mutex> lock(spool_mutex);
    std::vector<Block> blocks = read_spool();
    return std::count_if(blocks.begin(), blocks.end(), [](const Block& b) { return !b.synced; });
}

}  // namespace corvane
