// The self-updater without its network layer: the desktop shell fetches the manifest and the
// installer (HTTPS, certificates verified) and hands the bytes here; everything that decides
// what those bytes mean happens in these functions.
//
//   update_check:   fetch config::kUpdateEndpoint -> check_for_update -> null or UpdateInfo
//   update_install: check_for_update (none: kAlreadyUpToDate) -> fetch release.url with
//                   Accept: kDownloadAccept -> accept_download -> start the returned file
//                   detached -> end the process with exit code 0
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_config.h"
#include "common/result.h"
#include "store/json_text.h"
#include "update/manifest.h"

namespace quenby::update {

inline constexpr std::string_view kCheckFailedPrefix = "Could not check for updates: ";
inline constexpr std::string_view kAlreadyUpToDate = "Quenby is already up to date";
inline constexpr std::string_view kInstallFailedPrefix = "The update could not be installed: ";
inline constexpr std::string_view kDownloadStatusPrefix = "Download request failed with status: ";
// The most the download may bring; the network layer stops and fails a larger response.
inline constexpr std::size_t kMaxInstallerBytes = 1024 * 1024 * 1024;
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
// layer's error text. Every error comes back as "Could not check for updates: " + the text.
Result<std::optional<Release>> check_for_update(const Result<std::string>& fetched,
                                                std::string_view current = config::kVersion,
                                                std::string_view platform = kPlatformKey);

// "Download request failed with status: 404"
std::string download_status_error(int status);

// update_install's steps after the download: a status outside 200-299 fails; the body must
// carry the release's signature by `public_key`; only then is it written by
// write_private_installer. Every error comes back as "The update could not be installed: " +
// the updater's text, and then nothing has been written.
Result<std::filesystem::path> accept_download(const Release& release, int http_status, std::string_view body,
                                              std::string_view public_key = config::kUpdatePublicKey);

// The error answer for a download that failed before a status arrived (network, TLS).
std::string install_failed(std::string_view updater_text);

// A safe local name for the installer taken from the last segment of its address: letters,
// digits, ".", "_", "-" and "+" only, never hidden, never "." or ".."; else a fixed name.
std::string installer_file_name(std::string_view url);

// Writes `bytes` as `file_name` into a new folder of its own under the temporary folder. The
// folder (mode 0700) and the file (mode 0700, so it can be started) are for the user alone;
// the file is made new, never through a link, and flushed to the disk. Fails with the
// operating system's text.
Result<std::filesystem::path> write_private_installer(std::string_view file_name, std::string_view bytes);

}  // namespace quenby::update
