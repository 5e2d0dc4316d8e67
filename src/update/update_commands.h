// The bodies of the commands update_check and update_install: the updater's checks
// (updater.h) over HTTPS (https_fetch.h). Both block on the network, so they run on a pool
// thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "app_config.h"
#include "common/result.h"
#include "store/json_text.h"
#include "update/manifest.h"
#include "update/updater.h"

namespace quenby {
class Shell;
}

namespace quenby::update {

// Where the updater looks and what it trusts; the defaults are the application's configuration.
struct UpdaterSettings {
    std::string endpoint = config::kUpdateEndpoint;
    std::string public_key = config::kUpdatePublicKey;
    std::string current_version = config::kVersion;
    std::string platform = std::string(kPlatformKey);
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds download_timeout{std::chrono::minutes(60)};
    // The longest the server may stay silent during either request.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    // The download fails when it brings fewer bytes than this in any stretch of the window.
    std::size_t download_min_bytes_per_window = kMinDownloadBytesPerMinute;
    std::chrono::milliseconds download_rate_window{std::chrono::minutes(1)};
    // The most the download may bring.
    std::size_t max_installer_bytes = kMaxInstallerBytes;
};

// update_check: JSON null when no newer release exists, else {"version": …, "notes": … or
// null}; or "Could not check for updates: " + the updater's text.
Result<store::Json> run_update_check(const UpdaterSettings& settings = {});

// What a successful update_install leaves behind: the installer was started and the shell was
// asked to end the application with exit code 0. The command sends no answer then.
struct InstallerStarted {
    std::filesystem::path installer;
};

// update_install: checks as update_check does ("Could not check for updates: " + text; no newer
// release: "Quenby is already up to date"), downloads the release's installer with the header
// Accept "application/octet-stream" into a new folder that only the user can read, verifies its
// minisign signature with the configured key and starts it detached (no shell, no arguments).
// Downloaded bytes are never started unless their signature holds. Any failure of these steps:
// "The update could not be installed: " + the updater's text; nothing runs and the download is
// removed.
// Once the installer has started, shell.exit(0) is asked and the installer's path returned.
Result<InstallerStarted> run_update_install(Shell& shell, const UpdaterSettings& settings = {});

}  // namespace quenby::update
