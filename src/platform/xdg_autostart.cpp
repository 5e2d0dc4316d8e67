/*
 * Manages the XDG autostart entry. Its path comes from config_home, enable writes it with the
 * quoted executable path and the launch argument, disable deletes it, and is_enabled reads it back
 * through desktop_entry_value.
 */
#include "platform/xdg_autostart.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app_config.h"
#include "platform/os_error.h"
#include "platform/self_exe.h"
#include "platform/xdg_desktop_entry.h"
#include "platform/xdg_dirs.h"

namespace quenby::platform::autostart {

Result<std::filesystem::path> entry_path() {
    auto config = config_home();
    if (!config) return Error{config.error()};
    return *config / "autostart" / (std::string(config::kAppIdentifier) + ".desktop");
}

Result<bool> is_enabled() {
    auto path = entry_path();
    if (!path) return Error{path.error()};
    std::error_code ec;
    const auto status = std::filesystem::status(*path, ec);
    // A missing file is no error here; it just means autostart is off.
    if (ec && ec != std::errc::no_such_file_or_directory) return Error{errno_text(ec.value())};
    if (!std::filesystem::exists(status)) return false;
    if (!std::filesystem::is_regular_file(status)) return Error{"the autostart entry is not a file"};
    std::ifstream in(*path, std::ios::binary);
    // When opening fails without errno set, EIO is reported instead.
    if (!in) return Error{errno_text(errno ? errno : EIO)};
    std::stringstream text;
    text << in.rdbuf();
    auto hidden = desktop_entry_value(text.str(), "Hidden");
    // For a text with no [Desktop Entry] group the error reads "the autostart entry is not a
    // desktop entry".
    if (!hidden) return Error{"the autostart entry is " + hidden.error()};
    if (*hidden == "true") return false;
    auto enabled = desktop_entry_value(text.str(), "X-GNOME-Autostart-enabled");
    // This lookup cannot fail on a text the first one accepted, so only a found "false" matters; a
    // missing key leaves the entry enabled.
    if (enabled.ok() && *enabled == "false") return false;
    return true;
}

Status enable() {
    auto path = entry_path();
    if (!path) return Error{path.error()};
    auto exe = executable_path();
    if (!exe) return Error{exe.error()};
    auto program = exec_argument(*exe);
    if (!program) return Error{program.error()};
    // With the executable at /opt/q b/q, the Exec line reads Exec="/opt/q b/q" --minimized.
    const std::string text = std::string("[Desktop Entry]\n") +
                             "Type=Application\n"
                             "Name=" + config::kProductName + "\n" +
                             "Exec=" + *program + " " + kLaunchArgument + "\n" +
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";
    return write_desktop_file(*path, text);
}

Status disable() {
    auto path = entry_path();
    if (!path) return Error{path.error()};
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Error{errno_text(ec.value())};
    return {};
}

}  // namespace quenby::platform::autostart
