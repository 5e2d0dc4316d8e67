/*
 * Resolves the user's configuration, data and Documents folders from environment variables and
 * user-dirs.dirs. config_home and data_home take an absolute XDG variable or fall back below
 * $HOME. documents_dir reads user-dirs.dirs inside config_home and parses the XDG_DOCUMENTS_DIR
 * value with user_dirs_value.
 */
#include "platform/xdg_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/os_error.h"

namespace quenby::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An unset, empty or relative value is ignored, so XDG_CONFIG_HOME=foo falls back to
    // $HOME/.config.
    if (value == nullptr || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

Result<std::filesystem::path> home_based(const char* variable, const char* below_home) {
    if (auto explicit_dir = absolute_env(variable)) return *explicit_dir;
    if (auto home = absolute_env("HOME")) return *home / below_home;
    return Error{os_error_text("The system cannot find the path specified.", 3)};
}

// One value of user-dirs.dirs: "$HOME/<rest>" or "/<absolute>", in double quotes, with
// backslash escapes. None when it has another form.
std::optional<std::string> user_dirs_value(std::string_view quoted, const std::string& home) {
    if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
    std::string text;
    bool closed = false;
    for (std::size_t i = 1; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '\\' && i + 1 < quoted.size()) {
            text += quoted[++i];
        } else if (c == '"') {
            // The closing quote must be the last character; any text after it makes the value
            // malformed.
            closed = i + 1 == quoted.size();
            break;
        } else {
            text += c;
        }
    }
    if (!closed) return std::nullopt;
    if (text.starts_with("$HOME")) {
        const std::string rest = text.substr(5);
        // Rejects a value such as "$HOMEX"; "$HOME/Docs" with home /home/u gives /home/u/Docs.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        return home + rest;
    }
    if (text.starts_with("/")) return text;
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> config_home() { return home_based("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> data_home() { return home_based("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> documents_dir() {
    const auto home = absolute_env("HOME");
    const auto config = config_home();
    if (!home || !config) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    if (!in) return std::nullopt;
    std::string line;
    std::optional<std::string> found;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
        if (!line.starts_with(key)) continue;
        // Each matching line overwrites the one before, so the last one decides, even when it is
        // malformed.
        found = user_dirs_value(std::string_view(line).substr(key.size()), home->string());
    }
    if (!found) return std::nullopt;
    const auto without_slash = [](const std::filesystem::path& path) {
        std::string text = path.lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    const std::filesystem::path dir = without_slash(*found);
    // Both sides are normalized and lose trailing slashes, so "$HOME/" still equals /home/u and
    // yields none.
    if (dir.string() == without_slash(*home)) return std::nullopt;
    return dir;
}

}  // namespace quenby::platform
