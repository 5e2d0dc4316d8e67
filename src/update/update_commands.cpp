#include "update/update_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>
#include <system_error>
#include <utility>

#include "lib/shell.h"
#include "update/https_fetch.h"
#include "update/updater.h"

namespace quenby::update {
namespace {

// The manifest's bytes, or the network layer's text.
Result<std::string> fetch_manifest(const UpdaterSettings& settings) {
    HttpsRequest request;
    request.url = settings.endpoint;
    request.max_bytes = kMaxManifestBytes;
    request.total_timeout = settings.manifest_timeout;
    request.idle_timeout = settings.idle_timeout;
    Result<HttpsResponse> fetched = https_get(request);
    if (!fetched) return Error{fetched.error()};
    if (fetched->status < 200 || fetched->status > 299) {
        return Error{"the update manifest request failed with status: " + std::to_string(fetched->status)};
    }
    return std::move(fetched->body);
}

Result<std::optional<Release>> check(const UpdaterSettings& settings) {
    return check_for_update(fetch_manifest(settings), settings.current_version, settings.platform);
}

// Starts the verified installer on its own, without a shell and without arguments.
Result<void> start_detached(const std::filesystem::path& installer) {
    const QString program = QFile::decodeName(QByteArray(installer.c_str()));
    const QString folder = QFile::decodeName(QByteArray(installer.parent_path().c_str()));
    if (!QProcess::startDetached(program, QStringList(), folder)) {
        return Error{"the installer could not be started"};
    }
    return {};
}

// Installers of earlier updates go once nothing can be running from them: at each check, the
// page's first one at start among them.
void clear_earlier_installers() { (void)remove_earlier_installers(); }

}  // namespace

Result<store::Json> run_update_check(const UpdaterSettings& settings) {
    clear_earlier_installers();
    Result<std::optional<Release>> release = check(settings);
    if (!release) return Error{release.error()};
    if (!release->has_value()) return store::Json(nullptr);
    return to_json((*release)->info());
}

Result<InstallerStarted> run_update_install(Shell& shell, const UpdaterSettings& settings) {
    clear_earlier_installers();
    Result<std::optional<Release>> checked = check(settings);
    if (!checked) return Error{checked.error()};
    if (!checked->has_value()) return Error{std::string(kAlreadyUpToDate)};
    const Release& release = **checked;

    // The download goes into the installer's private file as it arrives; only a file whose
    // signature holds is kept, and only what was kept is started.
    Result<PrivateFile> file = PrivateFile::create(installer_file_name(release.url));
    if (!file) return Error{install_failed(file.error())};
    HttpsRequest request;
    request.url = release.url;
    request.accept = kDownloadAccept;
    request.max_bytes = settings.max_installer_bytes;
    request.total_timeout = settings.download_timeout;
    request.idle_timeout = settings.idle_timeout;
    request.min_bytes_per_window = settings.download_min_bytes_per_window;
    request.rate_window = settings.download_rate_window;
    request.sink = [&file](std::string_view bytes) { return file->append(bytes); };
    Result<HttpsResponse> download = https_get(request);
    if (!download) return Error{install_failed(download.error())};
    // The file that is verified; only it is ever started.
    struct stat verified{};
    if (::fstat(file->descriptor(), &verified) != 0) return Error{install_failed(std::strerror(errno))};
    Result<std::filesystem::path> installer =
        accept_download(release, download->status, std::move(*file), settings.public_key);
    if (!installer) return Error{installer.error()};

    // An installer never starts once the application is ending.
    const auto start = [&]() -> Result<void> {
        if (Result<void> same = still_the_verified_file(*installer, verified); !same) return same;
        return start_detached(*installer);
    };
    if (Result<void> started = unless_ending(start); !started) {
        std::error_code ignored;
        std::filesystem::remove_all(installer->parent_path(), ignored);
        return Error{install_failed(started.error())};
    }
    shell.exit(0);
    return InstallerStarted{*installer};
}

}  // namespace quenby::update
