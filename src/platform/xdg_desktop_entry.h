// Desktop entries (freedesktop.org Desktop Entry files) as the link-handler registration and
// the start-at-login entry write them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quenby::platform {

// One argument of an Exec line, always quoted and escaped so that no character of it (blank,
// quote, dollar, backslash, percent) changes how the line is split or expanded. Refuses text
// that is not UTF-8 or holds control characters, which an Exec line cannot carry.
Result<std::string> exec_argument(std::string_view argument);

// Writes a desktop entry file whole (the folder is created when missing).
Status write_desktop_file(const std::filesystem::path& path, std::string_view text);

// Reads the value of a key in the "[Desktop Entry]" group of a desktop entry's text; none when
// the group or the key is missing. Fails when the text has no "[Desktop Entry]" group at all.
Result<std::optional<std::string>> desktop_entry_value(std::string_view text, std::string_view key);

}  // namespace quenby::platform
