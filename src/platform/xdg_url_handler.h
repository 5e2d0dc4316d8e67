// Link handling on XDG desktops: a desktop entry that declares the URL schemes, and the
// user's defaults for those schemes in "mimeapps.list" of the configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quenby::platform::url_handler {

// $XDG_DATA_HOME/applications/<application identifier>-links.desktop
Result<std::filesystem::path> desktop_entry_path();
// $XDG_CONFIG_HOME/mimeapps.list
Result<std::filesystem::path> mimeapps_path();
// The desktop entry's file name, which mimeapps.list names.
std::string desktop_id();

// Writes the desktop entry for the executable with every scheme of `schemes` as
// "x-scheme-handler/<scheme>", then makes it the default for each scheme of `defaults` whose
// default is unset or already this entry; another program's default is left alone.
Status install(const std::string& executable, const std::vector<std::string>& schemes,
               const std::vector<std::string>& defaults);

// Takes this entry out of the defaults of the schemes and deletes the desktop entry. Both are
// attempted; the first failure is answered. Missing files are no failure.
Status remove(const std::vector<std::string>& schemes);

// The default desktop entry of a scheme in mimeapps.list (the first one listed), if any.
std::optional<std::string> default_for(const std::string& scheme);

}  // namespace quenby::platform::url_handler
