// Start at login as an XDG autostart entry: a desktop entry in the "autostart" folder of the
// user's configuration folder that starts this executable with "--minimized".
#pragma once

#include <filesystem>

#include "common/result.h"

namespace quenby::platform::autostart {

inline constexpr const char* kLaunchArgument = "--minimized";

// $XDG_CONFIG_HOME/autostart/<application identifier>.desktop
Result<std::filesystem::path> entry_path();

// Whether the entry exists and is not turned off (Hidden=true or
// X-GNOME-Autostart-enabled=false). Fails when that cannot be told: the folder is unknown,
// the file cannot be read, or it is no desktop entry.
Result<bool> is_enabled();

// Writes the entry for the running executable, replacing whatever was there.
Status enable();

// Removes the entry; a missing entry counts as removed.
Status disable();

}  // namespace quenby::platform::autostart
