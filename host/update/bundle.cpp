#include "update/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "app/identity.hpp"
#include "update/error.hpp"

namespace corvane::update {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A folder that is removed with everything in it when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const fs::path& pattern) {
        std::string tmpl = pattern.string() + "-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw UpdateError("cannot create a temporary folder beside the application: " + errno_text(errno));
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (ec) std::cerr << "corvane updater: could not remove " << path_ << ": " << ec.message() << "\n";
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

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

// True when the link target, read from the folder that holds the link, stays inside the root.
bool link_stays_inside(const std::string& entry, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    std::vector<std::string> parts;
    size_t slash = entry.rfind('/');
    std::string path = (slash == std::string::npos ? std::string() : entry.substr(0, slash + 1)) + target;
    size_t start = 0;
    while (start <= path.size()) {
        size_t at = path.find('/', start);
        std::string part = path.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return true;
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

void unpack_tar_gz(std::string_view package, const fs::path& dest_in) {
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
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) fail(in.get());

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
        if (hardlink) {
            std::string target = clean_entry_name(hardlink);
            if (target.empty()) throw UpdateError("the update package holds a hard link without a target: " + name);
            archive_entry_set_hardlink(entry, (dest / target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(name, target))
                throw UpdateError("the update package holds a link that leads out of it: " + name + " -> " +
                                  (target ? target : ""));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            throw UpdateError("the update package holds an entry that is neither a file, a folder nor a link: " + name);
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (dest / name).c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) fail(out.get());
        if (!hardlink && type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            for (;;) {
                rc = archive_read_data_block(in.get(), &buf, &size, &offset);
                if (rc == ARCHIVE_EOF) break;
                if (rc < ARCHIVE_WARN) fail(in.get());
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN) fail(out.get());
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) fail(out.get());
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) fail(out.get());
}

std::string not_installed_error() {
    return std::string("this copy of the program does not run from an installed application bundle (no ") +
           kBundleMarker + " beside the executable), so it cannot be updated";
}

void install_package(std::string_view package, const fs::path& bundle_in) {
    if (bundle_in.empty()) throw UpdateError(not_installed_error());
    std::string why;
    if (!is_bundle(bundle_in, &why)) throw UpdateError("refusing to replace " + bundle_in.string() + ": " + why);
    std::error_code ec;
    fs::path bundle = fs::canonical(bundle_in, ec);
    if (ec) throw UpdateError("cannot resolve " + bundle_in.string() + ": " + ec.message());
    fs::path parent = bundle.parent_path();
    if (::access(parent.c_str(), W_OK) != 0)
        throw UpdateError("cannot write to " + parent.string() + ", the folder that holds the application: " +
                          errno_text(errno));

    std::string scratch_name = ".";
    scratch_name += bundle.filename().string();
    scratch_name += ".update";
    ScratchDir scratch(parent / scratch_name);
    fs::path unpacked = scratch.path() / "unpacked";
    fs::create_directory(unpacked, ec);
    if (ec) throw UpdateError("cannot create a temporary folder beside the application: " + ec.message());
    unpack_tar_gz(package, unpacked);
    fs::path fresh = find_packaged_bundle(unpacked);

    // Let the new files reach the disk before the swap makes them the application.
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    swap_in(fresh, bundle, scratch.path());
}

}  // namespace corvane::update
