#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "update/minisign.h"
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

int write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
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
    if (!fetched) return Error{std::string(kCheckFailedPrefix) + fetched.error()};
    Result<std::optional<Release>> release = newer_release(*fetched, current, platform);
    if (!release) return Error{std::string(kCheckFailedPrefix) + release.error()};
    return release;
}

std::string download_status_error(int status) { return std::string(kDownloadStatusPrefix) + std::to_string(status); }

std::string install_failed(std::string_view updater_text) {
    return std::string(kInstallFailedPrefix) + std::string(updater_text);
}

Result<fs::path> accept_download(const Release& release, int http_status, std::string_view body,
                                 std::string_view public_key) {
    if (http_status < 200 || http_status > 299) return Error{install_failed(download_status_error(http_status))};
    if (body.size() > kMaxInstallerBytes) return Error{install_failed("the download is larger than any installer")};
    if (Result<void> verified = verify_minisign(public_key, release.signature, body); !verified) {
        return Error{install_failed(verified.error())};
    }
    Result<fs::path> written = write_private_installer(installer_file_name(release.url), body);
    if (!written) return Error{install_failed(written.error())};
    return written;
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

Result<fs::path> write_private_installer(std::string_view file_name, std::string_view bytes) {
    if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..") {
        return Error{"the installer's file name is not usable"};
    }
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return Error{ec.message()};
    std::string pattern = (base / "quenby-update-XXXXXX").string();
    // mkdtemp makes the folder new, with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return os_error(errno);
    const fs::path folder(pattern);
    const fs::path file = folder / std::string(file_name);

    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        const int code = errno;
        ::rmdir(folder.c_str());
        return os_error(code);
    }
    int code = ::fchmod(fd, 0700) == 0 ? 0 : errno;
    if (code == 0) code = write_all(fd, bytes);
    if (code == 0 && ::fsync(fd) != 0) code = errno;
    if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
    if (code != 0) {
        ::unlink(file.c_str());
        ::rmdir(folder.c_str());
        return os_error(code);
    }
    return file;
}

}  // namespace quenby::update
