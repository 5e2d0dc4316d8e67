/*
 * Builds and reads freedesktop desktop entries. exec_argument escapes a path for an Exec line,
 * write_desktop_file writes a whole entry after creating its folder, and desktop_entry_value finds
 * one key's value in the [Desktop Entry] group.
 */
#include "platform/xdg_desktop_entry.h"

#include <optional>
#include <system_error>

#include "common/utf8.h"
#include "platform/os_error.h"
#include "store/data_files.h"

namespace quenby::platform {

Result<std::string> exec_argument(std::string_view argument) {
    if (!utf8::is_valid(argument)) return Error{"the path is not valid UTF-8"};
    // Inside double quotes: quote, backquote, dollar and backslash take a backslash; the
    // field code character is doubled. Then the value's own escape doubles every backslash.
    std::string quoted = "\"";
    for (const char c : argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Error{"the path holds a control character"};
        switch (c) {
        case '"':
        case '`':
        // For the path /a$b the result is "/a\\$b": one backslash from the Exec quoting, doubled
        // by the string escape.
        case '$': quoted += "\\\\"; quoted += c; break;
        // One backslash becomes four: two from the Exec quoting, each doubled again.
        case '\\': quoted += "\\\\\\\\"; break;
        case '%': quoted += "%%"; break;
        default: quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

Status write_desktop_file(const std::filesystem::path& path, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error{errno_text(ec.value())};
    return store::write_data_file(path, text);
}

Result<std::optional<std::string>> desktop_entry_value(std::string_view text, std::string_view key) {
    bool seen_group = false;
    bool in_group = false;
    std::optional<std::string> found;
    std::size_t start = 0;
    // Using <= lets a last line without a final newline be read; after a trailing newline the last
    // line is empty and skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_group = line == "[Desktop Entry]";
            seen_group = seen_group || in_group;
            continue;
        }
        // The first match wins; later lines are still scanned for headings, so seen_group stays
        // right.
        if (!in_group || found) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = line.substr(0, equals);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        // Names compare exactly after trailing blanks are cut, so "Hidden = true" matches Hidden
        // with the value "true", while a localized key such as Name[de] never matches Name.
        if (name != key) continue;
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        found = std::string(value);
    }
    if (!seen_group) return Error{"not a desktop entry"};
    return found;
}

}  // namespace quenby::platform
