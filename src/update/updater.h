// The self-updater without its network layer: the desktop shell fetches the manifest and the
// installer (HTTPS, certificates verified) and hands the bytes here; everything that decides
// what those bytes mean happens in these functions.
//
//   update_check:   fetch config::kUpdateEndpoint -> check_for_update -> null or UpdateInfo
//   update_install: check_for_update (none: kAlreadyUpToDate) -> PrivateFile::create -> fetch
//                   release.url with Accept: kDownloadAccept into the file as it arrives ->
//                   accept_download -> start the returned file detached -> end the process
//                   with exit code 0
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.h"
#include "common/result.h"
#include "store/json_text.h"
#include "update/manifest.h"

namespace quenby::update {

inline constexpr std::string_view kCheckFailedPrefix = "Could not check for updates: ";
inline constexpr std::string_view kAlreadyUpToDate = "Quenby is already up to date";
inline constexpr std::string_view kInstallFailedPrefix = "The update could not be installed: ";
inline constexpr std::string_view kDownloadStatusPrefix = "Download request failed with status: ";
// The most the download may bring; the network layer stops and fails a larger response as soon
// as more has arrived. A desktop installer, the web engine included, is a few hundred MiB at most.
inline constexpr std::size_t kMaxInstallerBytes = std::size_t{512} * 1024 * 1024;
// A download fails when it brings less than this in any minute: far below any rate at which an
// installer could arrive in time, but above a server that drips a byte now and then.
inline constexpr std::size_t kMinDownloadBytesPerMinute = 256 * 1024;
// The most of an error text the commands answer; it may quote the server.
inline constexpr std::size_t kMaxErrorChars = 300;
// The one header the download request adds.
inline constexpr std::string_view kDownloadAccept = "application/octet-stream";

// The ringtone picker's open dialog.
inline constexpr std::string_view kRingtoneDialogTitle = "Choose a ringtone";
inline constexpr std::string_view kRingtoneFilterName = "WAV audio";
inline constexpr std::string_view kRingtoneFilterExtension = "wav";

// The answer of update_check when a newer release exists.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;
};

// {"version": …, "notes": … or null}
store::Json to_json(const UpdateInfo& info);

// A newer release for this platform, as the manifest describes it.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string url;        // always an https address
    std::string signature;  // the installer's minisign signature (file text or its Base64)

    UpdateInfo info() const { return {version, notes}; }
};

// Reads a fetched manifest and answers its release when its version is above `current`
// (semantic-version order), or nullopt when it is not. A newer release needs an entry for
// `platform` with an https download address. Errors are the updater's own texts.
Result<std::optional<Release>> newer_release(std::string_view manifest_text,
                                             std::string_view current = config::kVersion,
                                             std::string_view platform = kPlatformKey);

// update_check's steps after the fetch: `fetched` is the manifest's bytes or the network
// layer's error text. Every error comes back as "Could not check for updates: " + the text, as
// a person may read it (utf8::shown_text, kMaxErrorChars), as install_failed's do.
Result<std::optional<Release>> check_for_update(const Result<std::string>& fetched,
                                                std::string_view current = config::kVersion,
                                                std::string_view platform = kPlatformKey);

// "Download request failed with status: 404"
std::string download_status_error(int status);

// The installer's file while it is downloaded: made new, never through a link, as `file_name` in
// a new folder of its own (mode 0700), readable by the user alone (0600) until it is kept. The
// folder is made under the temporary folder when no other user can change a folder on its path
// (private_folder.h), else under "quenby" in the user's cache folder, which must pass the same
// check: the path of a kept file keeps naming that file. Unless kept, the file and its folder are
// removed when this goes.
class PrivateFile {
public:
    // Fails with the operating system's text, or when `file_name` is no plain file name.
    static Result<PrivateFile> create(std::string_view file_name);

    PrivateFile(PrivateFile&& other) noexcept;
    PrivateFile& operator=(PrivateFile&& other) noexcept;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    ~PrivateFile();

    // Adds `bytes` at the end; fails with the operating system's text.
    Result<void> append(std::string_view bytes);
    std::size_t size() const { return size_; }
    int descriptor() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // Flushes the file to the disk, lets the user start it (0700), closes it and leaves it
    // where it is: answers its path.
    Result<std::filesystem::path> keep();

private:
    PrivateFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    void discard();

    std::filesystem::path path_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

// update_install's steps after the download into `file`: a status outside 200-299 fails; the
// file must carry the release's signature by `public_key`; only then is it kept. Every error
// comes back as "The update could not be installed: " + the updater's text, and then the file
// and its folder are gone.
Result<std::filesystem::path> accept_download(const Release& release, int http_status, PrivateFile file,
                                              std::string_view public_key = config::kUpdatePublicKey);

// Confirms, right before the kept installer is started, that `path` still names the file that
// was verified (`verified`: its fstat while it was open): the same device and inode, a regular
// file of this user's. Fails with the updater's text.
Result<void> still_the_verified_file(const std::filesystem::path& path, const struct stat& verified);

// The error answer for a download that failed before a status arrived (network, TLS).
std::string install_failed(std::string_view updater_text);

// The folders an installer's folder may be made in, as PrivateFile::create chooses: the temporary
// folder, and "quenby" in the user's cache folder.
std::vector<std::filesystem::path> installer_parents();

// Removes what earlier updates left behind in `parents`: each folder "quenby-update-" and six
// letters or digits that is a real folder of this user's alone, with everything in it, once no
// process can still be running from it: none of its files is the program, an open file or a
// mapped file of a process this user may see, and it is none of this process's own (a download
// in progress, an installer about to start). Nothing is followed through a link. Answers the
// folders removed.
std::vector<std::filesystem::path> remove_earlier_installers(const std::vector<std::filesystem::path>& parents =
                                                                 installer_parents());

// The application is ending: the installer downloads of this process still under way go, file
// and folder, whatever their tasks are doing (an installer kept to be started stays).
void remove_partial_downloads();

// A safe local name for the installer taken from the last segment of its address: letters,
// digits, ".", "_", "-" and "+" only, never hidden, never "." or ".."; else a fixed name.
std::string installer_file_name(std::string_view url);

}  // namespace quenby::update
