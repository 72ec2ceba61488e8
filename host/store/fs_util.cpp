#include "store/fs_util.hpp"

#include "platform/data_dir.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::fsutil {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

namespace {

[[noreturn]] void fail(int err) { throw std::runtime_error(errno_text(err)); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

fs::path app_data_dir() {
    fs::path dir = data_dir();
    if (!dir.is_absolute()) throw std::runtime_error("no home folder is known for the data folder");
    return dir;
}

void make_dirs(const fs::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
        return;
    }
    if (errno != ENOENT) fail(errno);
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) make_dirs(parent);
    // Another process may make the same folder meanwhile: that is fine too.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
    if (::stat(dir.c_str(), &st) != 0) fail(errno);
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
}

void make_private(const fs::path& root_in) {
    std::error_code ec;
    const fs::path root = fs::canonical(root_in, ec);  // a linked data folder: the folder it names
    if (ec) return;
    const uid_t me = ::geteuid();
    auto tighten = [me](const fs::path& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return;
        if (S_ISLNK(st.st_mode) || st.st_uid != me || (st.st_mode & 077) == 0) return;
        if (::chmod(p.c_str(), st.st_mode & 07700) != 0)
            std::fprintf(stderr, "corvane: cannot make %s private: %s\n", p.c_str(), std::strerror(errno));
    };
    tighten(root);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        tighten(it->path());
}

std::string read_file(const fs::path& file) {
    Fd f;
    do f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) fail(errno);
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) fail(errno);
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    // Read straight into the result, sized by the file; keep going if the file grew meanwhile.
    std::string out;
    std::size_t have = 0;
    out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
    for (;;) {
        if (have == out.size()) out.resize(out.size() * 2);
        ssize_t r = ::read(f.fd, out.data() + have, out.size() - have);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (r == 0) break;
        have += static_cast<std::size_t>(r);
    }
    out.resize(have);
    return out;
}

namespace {

// A process killed between creating its temporary file and the rename leaves that file behind.
// Each one is named after its process; remove those whose process is gone, so that crashes
// don't pile them up. A live process's file (another host writing right now) is left alone.
void remove_stale_temporaries(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::size_t dash = name.find('-', prefix.size());
        if (dash == std::string::npos || dash == prefix.size()) continue;
        pid_t pid = 0;
        for (std::size_t i = prefix.size(); i < dash; ++i) {
            if (name[i] < '0' || name[i] > '9' || pid > 100000000) {
                pid = 0;
                break;
            }
            pid = pid * 10 + (name[i] - '0');
        }
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
    }
}

}  // namespace

void replace_file(const fs::path& file, const void* data, std::size_t n, unsigned mode) {
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    const std::string prefix = "." + file.filename().string() + ".tmp-";
    remove_stale_temporaries(folder, prefix);
    // A fresh name per attempt: the process id keeps two processes apart, the counter two
    // writes of one process; O_EXCL refuses a leftover of an earlier crash with the same name.
    static std::atomic<unsigned long> counter{0};
    Fd f;
    std::string tmp;
    for (int attempt = 0;; ++attempt) {
        tmp = (folder / (prefix + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)))).string();
        // open(2) applies the umask to `mode`, as for any plainly created file.
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (f.fd >= 0) break;
        if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
        fail(errno);
    }
    try {
        write_all(f.fd, static_cast<const char*>(data), n);
        if (::fsync(f.fd) != 0) fail(errno);
        int fd = f.release();
        if (::close(fd) != 0) fail(errno);
        if (::rename(tmp.c_str(), file.c_str()) != 0) fail(errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    Fd d;
    d.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0) fail(errno);
    if (::fsync(d.fd) != 0) fail(errno);
}

namespace {

int open_lock_file(const fs::path& file) {
    int fd;
    do fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(errno);
    return fd;
}

}  // namespace

FileLock::FileLock(const fs::path& file) {
    fd_ = open_lock_file(file);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        fail(err);
    }
}

std::optional<FileLock> FileLock::try_lock(const fs::path& file) {
    FileLock lock;
    lock.fd_ = open_lock_file(file);
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::nullopt;
        fail(errno);
    }
    return std::optional<FileLock>(std::move(lock));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace corvane::fsutil
