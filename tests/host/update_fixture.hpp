#pragma once
// Shared pieces of the updater tests: a local HTTP server, minisign key pairs made with the
// minisign CLI, bundles and tar.gz packages, and a digest of a folder tree.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"

namespace corvane::test {
namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& data, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    fs::permissions(p, perms);
}

inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Every entry of a folder tree with its type, permission bits and content or link target:
// two equal digests mean the trees are byte for byte the same.
inline std::map<std::string, std::string> tree_digest(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        std::string rel = fs::relative(p, root).string();
        auto st = fs::symlink_status(p);
        std::string perms = std::to_string(static_cast<int>(st.permissions()));
        if (fs::is_symlink(st)) out[rel] = "link " + fs::read_symlink(p).string();
        else if (fs::is_directory(st)) out[rel] = "dir " + perms;
        else out[rel] = "file " + perms + " " + read_file(p);
    }
    return out;
}

// A minisign key pair made by the minisign CLI, without a password.
class MinisignKey {
public:
    MinisignKey() : dir_("corvane-key") {
        std::string out;
        int rc = run_capture("minisign -G -W -p " + shell_quote(pub().string()) + " -s " +
                             shell_quote(sec().string()) + " 2>&1", &out);
        if (rc != 0) throw std::runtime_error("minisign -G failed: " + out);
    }
    fs::path pub() const { return dir_.path() / "key.pub"; }
    fs::path sec() const { return dir_.path() / "key.sec"; }
    // The Base64 text of the public-key file, as the updater setting holds it.
    std::string pubkey_b64() const { return base64(read_file(pub())); }

    // The Base64 text of the .minisig file that the CLI makes for `file`.
    std::string sign(const fs::path& file, bool legacy = false, const std::string& trusted = "corvane test") const {
        fs::path sig = file.string() + ".minisig";
        std::string out;
        int rc = run_capture(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + shell_quote(sec().string()) +
                             " -m " + shell_quote(file.string()) + " -x " + shell_quote(sig.string()) + " -t " +
                             shell_quote(trusted) + " 2>&1", &out);
        if (rc != 0) throw std::runtime_error("minisign -S failed: " + out);
        return base64(read_file(sig));
    }

private:
    TempDir dir_;
};

// The trusted comment that scripts/release signs with a package of `version`.
inline std::string release_comment(const std::string& version) {
    return "corvane-tracker " + version + " linux-x86_64 app";
}

// One entry of a test archive.
struct ArchiveEntry {
    std::string name;
    char type = 'f';  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'p' fifo
    std::string data;  // file content, or the link target
    int perm = 0644;
};

// A gzip tar made with libarchive, so that tests can put in names no tar tool would write.
inline std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::vector<char> buf(16 << 20);
    size_t used = 0;
    if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open_memory failed");
    for (const ArchiveEntry& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_perm(en, e.perm);
        switch (e.type) {
            case 'f': archive_entry_set_filetype(en, AE_IFREG); archive_entry_set_size(en, e.data.size()); break;
            case 'd': archive_entry_set_filetype(en, AE_IFDIR); break;
            case 'l': archive_entry_set_filetype(en, AE_IFLNK); archive_entry_set_symlink(en, e.data.c_str()); break;
            case 'h': archive_entry_set_filetype(en, AE_IFREG); archive_entry_set_hardlink(en, e.data.c_str()); break;
            case 'p': archive_entry_set_filetype(en, AE_IFIFO); break;
        }
        archive_write_header(a, en);
        if (e.type == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

inline const char* kIdentifier = "com.corvane.tracker";

// The entries of a bundle folder `top` whose executable prints `version`.
inline std::vector<ArchiveEntry> bundle_entries(const std::string& top, const std::string& version) {
    std::string p = top.empty() ? "" : top + "/";
    std::vector<ArchiveEntry> out;
    if (!top.empty()) out.push_back({top, 'd', "", 0755});
    out.push_back({p + ".corvane-bundle", 'f', std::string(kIdentifier) + "\n" + version + "\n"});
    out.push_back({p + "corvane-tracker", 'f', "#!/bin/sh\necho corvane-tracker " + version + "\n", 0755});
    out.push_back({p + "icons", 'd', "", 0755});
    out.push_back({p + "icons/32x32.png", 'f', "png " + version});
    return out;
}

// Writes an installed bundle of `version` at `dir`.
inline void write_bundle(const fs::path& dir, const std::string& version) {
    write_file(dir / ".corvane-bundle", std::string(kIdentifier) + "\n" + version + "\n");
    write_file(dir / "corvane-tracker", "#!/bin/sh\necho corvane-tracker " + version + "\n", fs::perms(0755));
    write_file(dir / "icons" / "32x32.png", "png " + version);
}

// A small HTTP/1.1 server on 127.0.0.1 with fixed answers per path, for the updater's requests.
class LocalServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // When set, the answer announces the whole body but sends only this many bytes.
        size_t cut_after = std::string::npos;
        // When set, `pause` runs (and may block) once this many bytes of the body are sent.
        size_t pause_after = std::string::npos;
        std::function<void()> pause;
        // Sends the body over and over, with no length, until the client goes away.
        bool endless = false;
        // When set, the body goes out `trickle_bytes` at a time with this pause after each part,
        // as a slow or hostile server sends it.
        std::chrono::milliseconds trickle{0};
        size_t trickle_bytes = 1;
    };
    struct Request {
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
    };

    LocalServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    void route(const std::string& path, Reply reply) {
        std::lock_guard<std::mutex> lock(mu_);
        routes_[path] = std::move(reply);
    }
    // Stops serving: an answer still being sent ends at once.
    void hang_up() { stop_ = true; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    void handle(int c) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, n);
        }
        Request req;
        std::istringstream lines(in.substr(0, in.find("\r\n\r\n")));
        std::string line, method, version;
        std::getline(lines, line);
        std::istringstream(line) >> method >> req.path >> version;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            req.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        Reply reply{404, "not found"};
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(req);
            auto it = routes_.find(req.path);
            if (it != routes_.end()) reply = it->second;
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
        if (reply.status != 204 && !reply.endless)
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "\r\n";
        std::string body = reply.status == 204 ? std::string() : reply.body.substr(0, reply.cut_after);
        if (!send_all(c, head)) return;
        if (reply.trickle.count() > 0) {
            for (size_t at = 0; !stop_ && !body.empty();) {
                if (at == body.size()) {
                    if (!reply.endless) return;
                    at = 0;
                }
                const size_t n = std::min(reply.trickle_bytes, body.size() - at);
                if (!send_all(c, body.substr(at, n))) return;
                at += n;
                std::this_thread::sleep_for(reply.trickle);
            }
            return;
        }
        if (reply.endless) {
            while (!stop_ && !body.empty() && send_all(c, body)) {
            }
            return;
        }
        if (reply.pause && reply.pause_after < body.size()) {
            if (!send_all(c, body.substr(0, reply.pause_after))) return;
            reply.pause();
            body = body.substr(reply.pause_after);
        }
        send_all(c, body);
    }

    static bool send_all(int c, const std::string& out) {
        for (size_t sent = 0; sent < out.size();) {
            ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::map<std::string, Reply> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace corvane::test
