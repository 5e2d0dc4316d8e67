// The user's folders as the XDG base-directory and user-dirs conventions name them.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace quenby::platform {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config. Fails when neither is known.
Result<std::filesystem::path> config_home();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share. Fails when neither is known.
Result<std::filesystem::path> data_home();

// The Documents folder named by XDG_DOCUMENTS_DIR in "user-dirs.dirs" of the configuration
// folder. None when the file or the entry is missing, malformed, or names the home folder
// itself (the way user-dirs marks a folder the user turned off).
std::optional<std::filesystem::path> documents_dir();

}  // namespace quenby::platform
