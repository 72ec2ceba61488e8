#include "update/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "app/identity.hpp"
#include "store/fs_util.hpp"
#include "update/error.hpp"

namespace corvane::update {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The mode of a bundle's folders that the package does not list with modes of their own.
constexpr mode_t kImpliedFolderMode = 0755;

// The entry name without "." parts and empty parts; throws for absolute names and "..".
std::string clean_entry_name(const char* raw) {
    std::string name = raw ? raw : "";
    if (name.empty()) throw UpdateError("the update package holds an entry without a name");
    if (name[0] == '/') throw UpdateError("the update package holds an absolute path: " + name);
    std::string out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") throw UpdateError("the update package holds a path with `..`: " + name);
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

std::vector<std::string> path_parts(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string join_parts(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// Where the link `name` leads, resolved as the kernel would from the unpack root, following the
// links in `links` (entry name -> target) on the way: the parts of the path it names, or
// nullopt with the reason in `why` when it leaves the root or loops.
std::optional<std::vector<std::string>> resolve_link(const std::string& name,
                                                     const std::map<std::string, std::string>& links,
                                                     std::string* why) {
    constexpr int kMaxHops = 40;  // the kernel's limit for one lookup
    std::vector<std::string> done;
    std::deque<std::string> pending;
    auto push_front = [&pending](const std::vector<std::string>& parts) {
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    auto at = links.find(name);
    if (at == links.end()) {
        *why = "not a link";
        return std::nullopt;
    }
    if (at->second.empty() || at->second[0] == '/') {
        *why = "leads out of it";
        return std::nullopt;
    }
    std::vector<std::string> parent = path_parts(name);
    parent.pop_back();
    done = parent;  // the folders that hold an entry are real folders: nothing is unpacked through a link
    push_front(path_parts(at->second));
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            if (done.empty()) {
                *why = "leads out of it";
                return std::nullopt;
            }
            done.pop_back();
            continue;
        }
        done.push_back(std::move(part));
        auto link = links.find(join_parts(done, done.size()));
        if (link == links.end()) continue;
        if (++hops > kMaxHops) {
            *why = "is a loop of links";
            return std::nullopt;
        }
        done.pop_back();
        if (link->second.empty() || link->second[0] == '/') {
            *why = "leads out of it";
            return std::nullopt;
        }
        push_front(path_parts(link->second));
    }
    return done;
}

// What one unpacked entry must be on the disk.
struct Landed {
    char type = 'f';  // 'f' file, 'd' folder, 'l' link
    std::int64_t size = 0;
    std::array<unsigned char, crypto_generichash_BYTES> hash{};
    std::string target;  // of a link
};

// Everything the unpack wrote, by entry name, and the links among them.
struct UnpackedTree {
    std::map<std::string, Landed> entries;
    std::map<std::string, std::string> links;
};

void ensure_sodium() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    if (!ok) throw UpdateError("the checksum library could not be initialised");
}

[[noreturn]] void disk_failure(const std::string& name, const std::string& why) {
    throw UpdateError("the update could not be written to the disk (" + name + "): " + why);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, answering close's result.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Reads every unpacked file back, compares it with the archive and syncs it, then syncs the
// folders: a write that the disk lost, or one it cannot keep, fails here, before any swap.
void check_landed(const fs::path& dest, const UnpackedTree& tree) {
    std::vector<char> buf(1 << 16);
    std::set<std::string> folders = {""};
    for (const auto& [name, want] : tree.entries) {
        // Folders the archive names only as the parents of its entries were made too.
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            folders.insert(name.substr(0, slash));
        fs::path path = dest / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) disk_failure(name, errno_text(errno));
        if (want.type == 'd') {
            if (!S_ISDIR(st.st_mode)) disk_failure(name, "it is not a folder");
            folders.insert(name);
        } else if (want.type == 'l') {
            std::error_code ec;
            fs::path target = fs::read_symlink(path, ec);
            if (ec || target.string() != want.target) disk_failure(name, "the link does not hold its target");
        } else {
            if (!S_ISREG(st.st_mode)) disk_failure(name, "it is not a file");
            if (st.st_size != want.size)
                disk_failure(name, std::to_string(st.st_size) + " bytes instead of " + std::to_string(want.size));
            Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0) disk_failure(name, errno_text(errno));
            crypto_generichash_state state;
            crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
            for (;;) {
                ssize_t n = ::read(fd.get(), buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) disk_failure(name, errno_text(errno));
                if (n == 0) break;
                crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), n);
            }
            std::array<unsigned char, crypto_generichash_BYTES> got{};
            crypto_generichash_final(&state, got.data(), got.size());
            if (got != want.hash) disk_failure(name, "its content differs from the package");
            if (::fsync(fd.get()) != 0) disk_failure(name, errno_text(errno));
            if (fd.close() != 0) disk_failure(name, errno_text(errno));
        }
    }
    for (const std::string& name : folders) {
        Fd fd(::open((dest / name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) disk_failure(name.empty() ? "." : name, errno_text(errno));
        if (::fsync(fd.get()) != 0) disk_failure(name.empty() ? "." : name, errno_text(errno));
    }
}

// The unpack proper; answers what it wrote, checked on the disk.
UnpackedTree unpack(std::string_view package, const fs::path& dest_in) {
    ensure_sodium();
    // libarchive's symlink guard looks at every part of the path, so the prefix must hold none.
    fs::path dest = fs::canonical(dest_in);
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
    if (!in || !out) throw UpdateError("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    auto fail = [](archive* a) {
        const char* e = archive_error_string(a);
        throw UpdateError(std::string("the update package could not be unpacked: ") + (e ? e : "unknown error"));
    };
    // On the writing side a warning is a failure too: libarchive reports a write that the disk
    // refused (a full disk) as a warning and would pad the file with zeros.
    auto why_not = [&out] {
        const char* e = archive_error_string(out.get());
        std::string why = e ? e : "unknown error";
        if (int err = archive_errno(out.get()); err > 0) why += std::string(": ") + errno_text(err);
        return why;
    };
    auto check_write = [&](int rc, const std::string& name) {
        if (rc != ARCHIVE_OK) disk_failure(name, why_not());
    };
    auto check_header = [&](int rc, const std::string& name) {
        if (rc != ARCHIVE_OK) throw UpdateError("the update package could not be unpacked (" + name + "): " + why_not());
    };
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) fail(in.get());

    UnpackedTree tree;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) fail(in.get());

        std::string name = clean_entry_name(archive_entry_pathname(entry));
        mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (name.empty()) {
            if (type == AE_IFDIR) continue;  // the archive's own "./"
            throw UpdateError("the update package holds an entry without a name");
        }
        auto seen = tree.entries.find(name);
        if (seen != tree.entries.end() && !(seen->second.type == 'd' && type == AE_IFDIR && !hardlink))
            throw UpdateError("the update package holds " + name + " twice");
        Landed landed;
        if (hardlink) {
            std::string target = clean_entry_name(hardlink);
            auto file = tree.entries.find(target);
            if (file == tree.entries.end() || file->second.type != 'f')
                throw UpdateError("the update package holds a hard link to something that is not a file before it: " +
                                  name + " -> " + target);
            archive_entry_set_hardlink(entry, (dest / target).c_str());
            archive_entry_set_size(entry, 0);  // a hard link carries no data of its own
            landed = file->second;
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            landed.type = 'l';
            landed.target = target ? target : "";
            tree.links[name] = landed.target;
            std::string why;
            if (!resolve_link(name, tree.links, &why))
                throw UpdateError("the update package holds a link that " + why + ": " + name + " -> " + landed.target);
        } else if (type == AE_IFDIR) {
            landed.type = 'd';
        } else if (type != AE_IFREG) {
            throw UpdateError("the update package holds an entry that is neither a file, a folder nor a link: " + name);
        }
        // No set-id bits, and nothing that others may change: the bundle is a program that the
        // member, and maybe other users, run.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        archive_entry_set_pathname(entry, (dest / name).c_str());

        check_header(archive_write_header(out.get(), entry), name);
        if (!hardlink && type == AE_IFREG) {
            const std::int64_t size = archive_entry_size(entry);
            crypto_generichash_state state;
            crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
            static const std::array<unsigned char, 4096> zeros{};
            std::int64_t pos = 0;
            auto hash_zeros_to = [&](std::int64_t end) {
                for (; pos < end;) {
                    std::int64_t n = std::min<std::int64_t>(end - pos, zeros.size());
                    crypto_generichash_update(&state, zeros.data(), n);
                    pos += n;
                }
            };
            const void* buf;
            size_t len;
            la_int64_t offset;
            for (;;) {
                rc = archive_read_data_block(in.get(), &buf, &len, &offset);
                if (rc == ARCHIVE_EOF) break;
                if (rc < ARCHIVE_WARN) fail(in.get());
                if (offset < pos || offset + static_cast<std::int64_t>(len) > size)
                    throw UpdateError("the update package holds a file whose data does not match its size: " + name);
                hash_zeros_to(offset);  // a hole of a sparse file
                crypto_generichash_update(&state, static_cast<const unsigned char*>(buf), len);
                pos += static_cast<std::int64_t>(len);
                la_ssize_t wrote = archive_write_data_block(out.get(), buf, len, offset);
                check_write(wrote < 0 ? static_cast<int>(wrote) : ARCHIVE_OK, name);
            }
            hash_zeros_to(size);
            landed.size = size;
            crypto_generichash_final(&state, landed.hash.data(), landed.hash.size());
        }
        check_write(archive_write_finish_entry(out.get()), name);
        if (seen == tree.entries.end()) tree.entries.emplace(name, std::move(landed));
    }
    check_write(archive_write_close(out.get()), ".");

    // Folders that the package names only as the parents of its entries were made with the
    // process's umask (the program's own is 077): they are the bundle's too, open to all to read.
    std::set<std::string> implied;
    for (const auto& entry : tree.entries) {
        const std::string& name = entry.first;
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            if (!tree.entries.count(name.substr(0, slash))) implied.insert(name.substr(0, slash));
    }
    for (const std::string& folder : implied)
        if (::chmod((dest / folder).c_str(), kImpliedFolderMode) != 0) disk_failure(folder, errno_text(errno));

    // A later link can turn an earlier one outward: follow every link again through all of them.
    for (const auto& [name, target] : tree.links) {
        std::string why;
        if (!resolve_link(name, tree.links, &why))
            throw UpdateError("the update package holds a link that " + why + ": " + name + " -> " + target);
    }
    check_landed(dest, tree);
    return tree;
}

// The member's update lock, made with its folder when missing; nullopt while another install
// holds it.
std::optional<fsutil::FileLock> lock_installs(const fs::path& lock_file) {
    if (lock_file.empty()) throw UpdateError("no update lock file is configured");
    try {
        fsutil::make_dirs(lock_file.parent_path());
        return fsutil::FileLock::try_lock(lock_file);
    } catch (const std::runtime_error& e) {
        throw UpdateError("cannot lock " + lock_file.string() + ": " + e.what());
    }
}

// ".<bundle name>.update-" and the six letters or digits mkdtemp puts in.
std::string staging_prefix(const fs::path& bundle) { return "." + bundle.filename().string() + ".update-"; }

bool is_staging_name(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes the member's staging folders beside the bundle; the caller holds the lock. Another
// user's are theirs: their lock is not ours, so they may be in use.
int remove_staging_folders(const fs::path& bundle, const fs::path& keep = {}) {
    const std::string prefix = staging_prefix(bundle);
    int removed = 0;
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p == keep || !is_staging_name(p.filename().string(), prefix)) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) found.push_back(p);
    }
    for (const fs::path& p : found) {
        std::error_code rm_ec;
        fs::remove_all(p, rm_ec);
        if (rm_ec) std::cerr << "corvane updater: could not remove " << p << ": " << rm_ec.message() << "\n";
        else ++removed;
    }
    return removed;
}

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The bundle inside the unpacked package: its top folder, or the package root itself.
fs::path find_packaged_bundle(const fs::path& root) {
    if (is_bundle(root)) return root;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(root)) entries.push_back(e.path());
    std::string why = "it is empty";
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0])) && is_bundle(entries[0], &why))
        return entries[0];
    if (entries.size() > 1) why = "it holds more than one top-level entry";
    throw UpdateError("the update package holds no application bundle: " + why);
}

void swap_in(const fs::path& fresh, const fs::path& bundle, const fs::path& scratch) {
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) return;
    int err = errno;
    if (err != EINVAL && err != ENOSYS)
        throw UpdateError("cannot move the new application into place: " + errno_text(err));
    // A file system without atomic exchange: two renames, undone when the second fails.
    fs::path old = scratch / "previous";
    if (::rename(bundle.c_str(), old.c_str()) != 0)
        throw UpdateError("cannot move the running application aside: " + errno_text(errno));
    if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
        err = errno;
        if (::rename(old.c_str(), bundle.c_str()) != 0)
            std::cerr << "corvane updater: could not put " << bundle << " back: " << errno_text(errno) << "\n";
        throw UpdateError("cannot move the new application into place: " + errno_text(err));
    }
}

}  // namespace

bool is_bundle(const fs::path& dir, std::string* why) {
    auto fail = [why](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return fail(dir.string() + " is not a folder");
    fs::path marker = dir / kBundleMarker;
    if (!fs::is_regular_file(fs::symlink_status(marker, ec)))
        return fail(dir.string() + " is not an installed application bundle (it has no " + kBundleMarker + ")");
    if (first_line(marker) != kAppIdentifier)
        return fail(marker.string() + " does not name " + kAppIdentifier);
    fs::path exe = dir / kBundleExecutable;
    if (!fs::is_regular_file(fs::symlink_status(exe, ec)) || ::access(exe.c_str(), X_OK) != 0)
        return fail(dir.string() + " holds no executable " + kBundleExecutable);
    return true;
}

fs::path running_bundle() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.filename() != kBundleExecutable) return {};
    fs::path dir = exe.parent_path();
    return is_bundle(dir) ? dir : fs::path();
}

void unpack_tar_gz(std::string_view package, const fs::path& dest) { unpack(package, dest); }

std::string not_installed_error() {
    return std::string("this copy of the program does not run from an installed application bundle (no ") +
           kBundleMarker + " beside the executable), so it cannot be updated";
}

Staging::Staging(const fs::path& bundle_in, const fs::path& lock_file) {
    if (bundle_in.empty()) throw UpdateError(not_installed_error());
    std::string why;
    if (!is_bundle(bundle_in, &why)) throw UpdateError("refusing to replace " + bundle_in.string() + ": " + why);
    std::error_code ec;
    bundle_ = fs::canonical(bundle_in, ec);
    if (ec) throw UpdateError("cannot resolve " + bundle_in.string() + ": " + ec.message());
    fs::path parent = bundle_.parent_path();
    if (::access(parent.c_str(), W_OK) != 0)
        throw UpdateError("cannot write to " + parent.string() + ", the folder that holds the application: " +
                          errno_text(errno));
    lock_ = lock_installs(lock_file);
    if (!lock_) throw UpdateError("another update of " + bundle_.string() + " is being installed");
    remove_staging_folders(bundle_);
    std::string tmpl = (parent / staging_prefix(bundle_)).string() + "XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw UpdateError("cannot create a temporary folder beside the application: " + errno_text(errno));
    folder_ = tmpl;
}

Staging::~Staging() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    if (ec) std::cerr << "corvane updater: could not remove " << folder_ << ": " << ec.message() << "\n";
}  // the lock goes last

void Staging::install(std::string_view package) {
    fs::path unpacked = folder_ / "unpacked";
    std::error_code ec;
    fs::create_directory(unpacked, ec);
    // A package without a top folder makes this folder the bundle.
    if (!ec) fs::permissions(unpacked, fs::perms(kImpliedFolderMode), ec);
    if (ec) throw UpdateError("cannot create a temporary folder beside the application: " + ec.message());
    UnpackedTree tree = unpack(package, unpacked);
    fs::path fresh = find_packaged_bundle(unpacked);

    // Every link must stay inside the bundle that is installed, not only inside the package.
    std::vector<std::string> top = path_parts(fs::relative(fresh, unpacked).string());
    for (const auto& [name, target] : tree.links) {
        std::string why;
        auto to = resolve_link(name, tree.links, &why);
        if (!to || to->size() < top.size() || !std::equal(top.begin(), top.end(), to->begin()))
            throw UpdateError("the update package holds a link that leads out of the application: " + name + " -> " +
                              target);
    }

    swap_in(fresh, bundle_, folder_);
    // Make the swap itself last; it is done, so a failure here is only reported.
    int fd = ::open(bundle_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        if (::fsync(fd) != 0)
            std::cerr << "corvane updater: could not sync " << bundle_.parent_path() << ": " << errno_text(errno) << "\n";
        ::close(fd);
    }
}

void install_package(std::string_view package, const fs::path& bundle, const fs::path& lock_file) {
    Staging staging(bundle, lock_file);
    staging.install(package);
}

int remove_leftovers(const fs::path& bundle, const fs::path& lock_file) {
    if (bundle.empty()) return 0;
    try {
        std::error_code ec;
        fs::path canonical = fs::canonical(bundle, ec);
        if (ec) return 0;
        const std::optional<fsutil::FileLock> lock = lock_installs(lock_file);
        if (!lock) return 0;  // an install runs: its folder is not a leftover
        return remove_staging_folders(canonical);
    } catch (const std::exception& e) {
        std::cerr << "corvane updater: " << e.what() << "\n";
        return 0;
    }
}

fs::path install_lock_file() {
    try {
        return fsutil::app_data_dir() / "update.lock";
    } catch (const std::runtime_error& e) {
        throw UpdateError(std::string("no place for the update lock: ") + e.what());
    }
}

}  // namespace corvane::update
