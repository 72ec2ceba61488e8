#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "app/identity.hpp"
#include "build_settings.hpp"
#include "update/bundle.hpp"
#include "update/error.hpp"
#include "update/http.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxManifestBytes = 1 << 20;

bool is_web_address(const std::string& s) {
    return (s.rfind("https://", 0) == 0 && s.size() > 8) || (s.rfind("http://", 0) == 0 && s.size() > 7);
}

// A downloaded file mapped for reading, so that checking and unpacking it does not copy it
// into memory.
class MappedFile {
public:
    explicit MappedFile(const fs::path& file) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw UpdateError("cannot read the download at " + file.string() + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            int err = errno;
            ::close(fd);
            throw UpdateError("cannot read the download at " + file.string() + ": " + std::strerror(err));
        }
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ > 0) {
            data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data_ == MAP_FAILED) {
                int err = errno;
                ::close(fd);
                data_ = nullptr;
                throw UpdateError("cannot read the download at " + file.string() + ": " + std::strerror(err));
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::string_view view() const { return {static_cast<const char*>(data_), data_ ? size_ : 0}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

Config configured() {
    Config c;
    c.endpoint = settings::kUpdaterEndpoint;
    c.pubkey = settings::kUpdaterPubkey;
    c.current_version = settings::kAppVersion;
    c.bundle = running_bundle();
    try {
        c.lock_file = install_lock_file();
    } catch (const UpdateError&) {
        // No data folder: an install is refused for want of a lock, the check still works.
    }
    return c;
}

Updater::Updater(Config config) : config_(std::move(config)) {
    if (config_.endpoint.empty()) throw UpdateError("no update endpoint is configured");
    if (!is_web_address(config_.endpoint))
        throw UpdateError("the update endpoint is not an http or https address: " + config_.endpoint);
    if (!parse_version(config_.current_version))
        throw UpdateError("the running version `" + config_.current_version + "` is not a semantic version");
    if (config_.user_agent.empty()) config_.user_agent = "corvane-tracker-updater/" + config_.current_version;
}

std::optional<Update> Updater::check() const {
    HttpRequest req;
    req.url = config_.endpoint;
    req.user_agent = config_.user_agent;
    req.headers = {"Accept: application/json", "Cache-Control: no-cache"};
    req.max_bytes = kMaxManifestBytes;
    req.timeout_secs = 60;
    HttpResponse res;
    try {
        res = http_get(req);
    } catch (const UpdateError& e) {
        std::cerr << "corvane updater: " << e.what() << "\n";
        throw UpdateError(std::string("could not fetch the release manifest: ") + e.what());
    }
    if (res.status == 204) return std::nullopt;
    if (res.status < 200 || res.status > 299) {
        std::cerr << "corvane updater: " << config_.endpoint << " answered status " << res.status << "\n";
        throw UpdateError("could not fetch the release manifest: the endpoint answered status " +
                          std::to_string(res.status));
    }
    return select_update(res.body, config_.target, config_.kind, config_.current_version);
}

void Updater::download(const Update& update, const fs::path& file) const {
    check_public_key(config_.pubkey);  // no download that could never be verified
    auto offered = parse_version(update.version);
    auto running = parse_version(config_.current_version);
    if (!offered || !running || compare(*offered, *running) <= 0)
        throw UpdateError("the update offers " + update.version + ", which is not newer than the running " +
                          config_.current_version);

    HttpRequest req;
    req.url = update.url;
    req.user_agent = config_.user_agent;
    req.headers = {"Accept: application/octet-stream"};
    req.max_bytes = static_cast<std::size_t>(config_.max_package_bytes);
    req.min_rate = config_.download_min_rate;
    req.grace_secs = config_.download_grace_secs;
    req.timeout_secs = config_.download_max_secs;
    HttpResponse res;
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw UpdateError("cannot store the download at " + file.string() + ": " + std::strerror(errno));
        req.body_fd = fd;
        try {
            res = http_get(req);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0)
            throw UpdateError("cannot store the download at " + file.string() + ": " + std::strerror(errno));
    }
    if (res.status < 200 || res.status > 299)
        throw UpdateError("Download request failed with status: " + std::to_string(res.status));

    MappedFile package(file);
    std::string comment = verify_minisign(package.view(), update.signature, config_.pubkey);
    std::string expected = expected_comment(update.version);
    if (comment != expected)
        throw UpdateError("the update package is signed as `" + comment + "`, not as `" + expected +
                          "`: it is not the release the manifest offers");
}

std::string Updater::expected_comment(const std::string& version) const {
    std::string out = std::string(kPackageName) + " " + version + " " + config_.target;
    if (!config_.kind.empty()) out += " " + config_.kind;
    return out;
}

void Updater::download_and_install(const Update& update) const {
    Staging staging(config_.bundle, config_.lock_file);  // refuses at once when there is no bundle to replace
    fs::path file = staging.folder() / "package.tar.gz";
    download(update, file);
    MappedFile package(file);
    staging.install(package.view());
}

void Updater::install(std::string_view package) const { install_package(package, config_.bundle, config_.lock_file); }

}  // namespace corvane::update
