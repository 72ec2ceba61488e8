#pragma once
// spool.json in the data folder: the page's finished blocks until the backend confirms them.
// Every call finds and reads the file afresh; the changing calls write it back whole, through a
// temporary file that replaces it in one step. Nothing is written before a read succeeded.
// The changing calls hold an exclusive lock on "spool.lock" in the same folder from their read
// to their write, so two processes on one data folder never lose each other's changes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/block.hpp"

namespace corvane {

inline constexpr std::size_t MAX_SYNCED_KEPT = 300;

// data_dir()/"spool.json", after creating the data folder.
std::filesystem::path spool_path();

// The blocks in file order; an empty list when there is no file. Throws std::runtime_error with
// the file system's or the reader's text.
std::vector<Block> read_spool();

// Leaves out the earliest synced blocks in list order until at most MAX_SYNCED_KEPT stay.
// Unsynced blocks always stay.
void prune_synced(std::vector<Block>& blocks);

// Prunes, serialises and replaces the file.
void write_spool(std::vector<Block> blocks);

void spool_save_block(Block block);
void spool_mark_synced(const std::vector<std::string>& local_ids);
std::vector<Block> spool_load_unsynced();
std::int64_t spool_count_unsynced();

}  // namespace corvane
