#include "store/shot_store.hpp"

#include <algorithm>
#include <cerrno>
#include <glib.h>
#include <stdexcept>
#include <sys/stat.h>

#include "platform/data_dir.hpp"
#include "store/fs_util.hpp"
#include "store/json_scan.hpp"

namespace corvane {

namespace fs = std::filesystem;

bool safe_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_ID_LEN) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
}

fs::path shots_dir() {
    fs::path dir = fsutil::app_data_dir() / "shots";
    fsutil::make_dirs(dir);
    return dir;
}

fs::path ensure_shot_folder(std::string_view block_id) {
    if (!safe_id(block_id)) throw std::runtime_error("bad id");
    fs::path dir = shots_dir() / std::string(block_id);
    fsutil::make_dirs(dir);
    return dir;
}

void write_shot_file(const fs::path& folder, const char* name, const void* data, std::size_t n) {
    fsutil::replace_file(folder / name, data, n, 0600);
}

fsutil::FileLock lock_shot_store() { return fsutil::FileLock(shots_dir().parent_path() / "shots.lock"); }

std::vector<ShotMeta> list_pending_shots() {
    fs::path dir = shots_dir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw std::runtime_error(ec.message());
    std::vector<ShotMeta> out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;  // the listing broke off: answer what it gave
        try {
            std::string text = fsutil::read_file(it->path() / "meta.json");
            if (auto meta = try_read_shot_meta_json(text)) out.push_back(std::move(*meta));
        } catch (const std::exception&) {
            // not a waiting screenshot: a plain file, a folder without meta.json, unreadable
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ShotMeta& a, const ShotMeta& b) { return a.captured_at < b.captured_at; });
    return out;
}

std::string read_shot_base64(std::string_view block_id, std::string_view kind) {
    if (!safe_id(block_id)) throw std::runtime_error("bad id");
    const char* file = kind == "thumb" ? "thumb.jpg" : "image.jpg";
    fs::path path = shots_dir() / std::string(block_id) / file;
    std::string bytes = fsutil::read_file(path);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(b64);
    g_free(b64);
    return out;
}

void remove_shot(std::string_view block_id) {
    if (!safe_id(block_id)) throw std::runtime_error("bad id");
    fs::path path = shots_dir() / std::string(block_id);
    // Whether there is a block's folder to remove. Nothing there is success; a plain file in its
    // place is not the store's and stays.
    auto folder_there = [&] {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) throw std::runtime_error(fsutil::errno_text(ENOTDIR));
        return true;
    };
    // The lock is taken only when there is something to remove, so removing a missing folder
    // leaves nothing behind; under it, the folder may since have gone with another host.
    if (!folder_there()) return;
    const fsutil::FileLock lock = lock_shot_store();
    if (!folder_there()) return;
    // meta.json first: from then on the folder is no longer a waiting screenshot, also when
    // the rest of the removal fails part-way.
    if (::unlink((path / "meta.json").c_str()) != 0 && errno != ENOENT) throw std::runtime_error(fsutil::errno_text(errno));
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw std::runtime_error(ec.message());
}

}  // namespace corvane
