#include "update/updater.h"
#include "common/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "update/minisign.h"
#include "update/private_folder.h"
#include "update/semver.h"

namespace quenby::update {
namespace fs = std::filesystem;
namespace {

Error os_error(int code) { return Error{std::system_category().message(code)}; }

bool starts_with_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

// An error answer: the prefix and the updater's text, which may quote the server, as a person
// may read it.
std::string error_text(std::string_view prefix, std::string_view updater_text) {
    return utf8::shown_text(std::string(prefix) + std::string(updater_text), kMaxErrorChars);
}

}  // namespace

store::Json to_json(const UpdateInfo& info) {
    store::Json json = store::Json::object();
    json["version"] = info.version;
    json["notes"] = info.notes ? store::Json(*info.notes) : store::Json(nullptr);
    return json;
}

Result<std::optional<Release>> newer_release(std::string_view manifest_text, std::string_view current,
                                             std::string_view platform) {
    Result<Manifest> manifest = parse_manifest(manifest_text);
    if (!manifest) return Error{manifest.error()};
    const auto running = parse_semver(current);
    if (!running) return Error{"the running version \"" + std::string(current) + "\" is not a semantic version"};
    const auto offered = parse_semver(manifest->version);  // parse_manifest checked it
    if (!offered || compare(*offered, *running) != std::strong_ordering::greater) return std::optional<Release>{};

    const auto entry = manifest->platforms.find(platform);
    if (entry == manifest->platforms.end()) {
        return Error{"the update manifest has no release for this platform (" + std::string(platform) + ")"};
    }
    if (!starts_with_https(entry->second.url)) return Error{"the update's download address is not an https address"};
    return std::optional<Release>{Release{manifest->version, manifest->notes, entry->second.url, entry->second.signature}};
}

Result<std::optional<Release>> check_for_update(const Result<std::string>& fetched, std::string_view current,
                                                std::string_view platform) {
    if (!fetched) return Error{error_text(kCheckFailedPrefix, fetched.error())};
    Result<std::optional<Release>> release = newer_release(*fetched, current, platform);
    if (!release) return Error{error_text(kCheckFailedPrefix, release.error())};
    return release;
}

std::string download_status_error(int status) { return std::string(kDownloadStatusPrefix) + std::to_string(status); }

std::string install_failed(std::string_view updater_text) { return error_text(kInstallFailedPrefix, updater_text); }

Result<fs::path> accept_download(const Release& release, int http_status, PrivateFile file,
                                 std::string_view public_key) {
    if (http_status < 200 || http_status > 299) return Error{install_failed(download_status_error(http_status))};
    if (file.size() > kMaxInstallerBytes) return Error{install_failed("the download is larger than any installer")};
    if (Result<void> verified = verify_minisign_file(public_key, release.signature, file.descriptor()); !verified) {
        return Error{install_failed(verified.error())};
    }
    Result<fs::path> kept = file.keep();
    if (!kept) return Error{install_failed(kept.error())};
    return kept;
}

std::string installer_file_name(std::string_view url) {
    constexpr std::string_view kFallback = "quenby-update-installer";
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last.size() > 128 || last.front() == '.') return std::string(kFallback);
    for (const char c : last) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-' || c == '+';
        if (!allowed) return std::string(kFallback);
    }
    return std::string(last);
}

Result<PrivateFile> PrivateFile::create(std::string_view file_name) {
    if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..") {
        return Error{"the installer's file name is not usable"};
    }
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return Error{ec.message()};
    // The installer is started by its path later: no other user may be able to rename a folder
    // on that path and put another in its place.
    bool open_to_others = false;
    Result<CheckedFolder> parent = CheckedFolder::open(base, false, &open_to_others);
    if (!parent && open_to_others) {
        const Result<fs::path> cache = cache_home();
        if (!cache) return Error{parent.error()};
        parent = CheckedFolder::open(*cache / config::kPackageName, true);
    }
    if (!parent) return Error{parent.error()};
    Result<CheckedFolder> folder = parent->make_private_folder("quenby-update-");
    if (!folder) return Error{folder.error()};
    const std::string name(file_name);
    const int fd = ::openat(folder->descriptor(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int code = errno;
        ::unlinkat(parent->descriptor(), folder->path().filename().c_str(), AT_REMOVEDIR);
        return os_error(code);
    }
    return PrivateFile(folder->path() / name, fd);
}

Result<void> still_the_verified_file(const fs::path& path, const struct stat& verified) {
    struct stat now{};
    if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != verified.st_dev ||
        now.st_ino != verified.st_ino || now.st_uid != ::geteuid()) {
        return Error{"the installer's file was replaced after it was verified"};
    }
    return {};
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {
    other.path_.clear();
}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        other.path_.clear();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

PrivateFile::~PrivateFile() { discard(); }

void PrivateFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    ::rmdir(path_.parent_path().c_str());
    path_.clear();
}

Result<void> PrivateFile::append(std::string_view bytes) {
    if (fd_ < 0) return Error{"the installer's file is closed"};
    if (const int code = write_all(fd_, bytes); code != 0) return os_error(code);
    size_ += bytes.size();
    return {};
}

Result<fs::path> PrivateFile::keep() {
    if (fd_ < 0) return Error{"the installer's file is closed"};
    int code = ::fsync(fd_) == 0 ? 0 : errno;
    if (code == 0 && ::fchmod(fd_, 0700) != 0) code = errno;
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
    if (code != 0) {
        discard();
        return os_error(code);
    }
    return std::exchange(path_, fs::path());
}

}  // namespace quenby::update
