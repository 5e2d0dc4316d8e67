/*
 * Registers this program as a handler for URL schemes, following the XDG desktop entry and
 * mimeapps.list conventions. install writes a hidden desktop entry listing x-scheme-handler types,
 * then edits the [Default Applications] group of mimeapps.list. remove takes our id out of that
 * group and deletes the entry, and default_for reads the first id listed for a scheme. The file is
 * held as a vector of lines, and scan_group, find_key and value_of locate and read entries in it
 * by index. mimeapps.list is written back only when a line changed.
 */
#include "platform/xdg_url_handler.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "app_config.h"
#include "platform/os_error.h"
#include "platform/xdg_desktop_entry.h"
#include "platform/xdg_dirs.h"
#include "store/data_files.h"

namespace quenby::platform::url_handler {
namespace {

constexpr std::string_view kDefaultsGroup = "[Default Applications]";

std::string mime_type(const std::string& scheme) { return "x-scheme-handler/" + scheme; }

struct Lines {
    std::vector<std::string> lines;
};

Result<Lines> read_lines(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec && ec != std::errc::no_such_file_or_directory) return Error{errno_text(ec.value())};
        // A missing mimeapps.list reads as no lines, so install creates it with a fresh group.
        return Lines{};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{errno_text(errno ? errno : EIO)};
    Lines result;
    std::string line;
    while (std::getline(in, line)) result.lines.push_back(line);
    return result;
}

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    // Every line gets a newline, the last one included, so a file without a final newline gains
    // one on writing.
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The ids of a list value "a.desktop;b.desktop;".
std::vector<std::string> split_ids(std::string_view value) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        // Empty pieces are dropped: "a.desktop;;b.desktop;" gives two ids and "" gives none.
        if (end > start) ids.emplace_back(value.substr(start, end - start));
        start = end + 1;
    }
    return ids;
}

// The "[Default Applications]" group of the file: its heading, and the index after its last line.
struct GroupScan {
    std::optional<std::size_t> heading;
    std::size_t end = 0;
};

GroupScan scan_group(const std::vector<std::string>& lines) {
    GroupScan scan;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].empty() && lines[i].front() == '[') {
            // Reaching the next heading ends the scan, so a second [Default Applications] group
            // further down is never looked at.
            if (scan.heading) return scan;
            if (lines[i] == kDefaultsGroup) {
                scan.heading = i;
                scan.end = i + 1;
            }
            continue;
        }
        // Blank and comment lines count too, so end sits just before the next heading: for the
        // lines "[Default Applications]", "a=b;", "", "[Added Associations]", heading is 0 and end
        // is 3.
        if (scan.heading) scan.end = i + 1;
    }
    return scan;
}

// The index of the line of `key` in the group, if any.
std::optional<std::size_t> find_key(const std::vector<std::string>& lines, const GroupScan& group,
                                    const std::string& key) {
    if (!group.heading) return std::nullopt;
    for (std::size_t i = *group.heading + 1; i < group.end; ++i) {
        const std::size_t equals = lines[i].find('=');
        if (equals == std::string::npos) continue;
        std::string_view name = std::string_view(lines[i]).substr(0, equals);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (name == key) return i;
    }
    return std::nullopt;
}

std::string value_of(const std::string& line) {
    // Callers pass only lines that find_key matched, and those always hold an '='.
    std::string_view value = std::string_view(line).substr(line.find('=') + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
}

}  // namespace

std::string desktop_id() { return std::string(config::kAppIdentifier) + "-links.desktop"; }

Result<std::filesystem::path> desktop_entry_path() {
    auto data = data_home();
    if (!data) return Error{data.error()};
    return *data / "applications" / desktop_id();
}

Result<std::filesystem::path> mimeapps_path() {
    auto config = config_home();
    if (!config) return Error{config.error()};
    return *config / "mimeapps.list";
}

Status install(const std::string& executable, const std::vector<std::string>& schemes,
               const std::vector<std::string>& defaults) {
    auto entry = desktop_entry_path();
    if (!entry) return Error{entry.error()};
    auto program = exec_argument(executable);
    if (!program) return Error{program.error()};
    std::string mime_types;
    for (const auto& scheme : schemes) mime_types += mime_type(scheme) + ";";
    const std::string text = std::string("[Desktop Entry]\n") +
                             "Type=Application\n"
                             "Name=" + config::kProductName + "\n" +
                             "Exec=" + *program + " %u\n" +
                             "Terminal=false\n"
                             "NoDisplay=true\n"
                             "MimeType=" + mime_types + "\n";
    if (auto written = write_desktop_file(*entry, text); !written) return written;

    auto path = mimeapps_path();
    if (!path) return Error{path.error()};
    auto file = read_lines(*path);
    if (!file) return Error{file.error()};
    auto& lines = file->lines;
    bool changed = false;
    for (const auto& scheme : defaults) {
        // The group is scanned afresh for each scheme because earlier steps may have appended or
        // inserted lines and shifted every index.
        GroupScan group = scan_group(lines);
        const std::string key = mime_type(scheme);
        const std::string wanted = key + "=" + desktop_id() + ";";
        if (!group.heading) {
            // The next scheme then finds the new group at the end of the file.
            lines.push_back(std::string(kDefaultsGroup));
            lines.push_back(wanted);
            changed = true;
            continue;
        }
        if (auto at = find_key(lines, group, key)) {
            const auto ids = split_ids(value_of(lines[*at]));
            // A list headed by another program's id is left as it is; one headed by ours, or an
            // empty one, is replaced by ours alone.
            if (!ids.empty() && ids.front() != desktop_id()) continue;  // another program's default
            if (lines[*at] != wanted) {
                lines[*at] = wanted;
                changed = true;
            }
        } else {
            // At group.end, a group whose last lines are a key and a blank line gets the new line
            // after the blank one, just before the next heading.
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(group.end), wanted);
            changed = true;
        }
    }
    if (!changed) return {};
    return write_desktop_file(*path, join(lines));
}

Status remove(const std::vector<std::string>& schemes) {
    Status answer;
    if (auto path = mimeapps_path(); !path) {
        answer = Error{path.error()};
    } else if (auto file = read_lines(*path); !file) {
        answer = Error{file.error()};
    } else {
        auto& lines = file->lines;
        bool changed = false;
        for (const auto& scheme : schemes) {
            const GroupScan group = scan_group(lines);
            const auto at = find_key(lines, group, mime_type(scheme));
            if (!at) continue;
            auto ids = split_ids(value_of(lines[*at]));
            std::vector<std::string> kept;
            for (auto& id : ids) {
                if (id != desktop_id()) kept.push_back(std::move(id));
            }
            // A list that never held our id changes nothing.
            if (kept.size() == ids.size()) continue;
            changed = true;
            if (kept.empty()) {
                // An emptied list loses its whole line rather than keeping "key=".
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*at));
            } else {
                std::string value;
                for (const auto& id : kept) value += id + ";";
                lines[*at] = mime_type(scheme) + "=" + value;
            }
        }
        if (changed) {
            if (auto written = write_desktop_file(*path, join(lines)); !written) answer = written;
        }
    }
    // The desktop entry is removed even when mimeapps.list could not be read or written.
    if (auto entry = desktop_entry_path(); !entry) {
        // Only the first failure is kept: answer changes only while it still holds success.
        if (answer) answer = Error{entry.error()};
    } else {
        std::error_code ec;
        std::filesystem::remove(*entry, ec);
        // A missing entry is not a failure.
        if (ec && ec != std::errc::no_such_file_or_directory && answer) answer = Error{errno_text(ec.value())};
    }
    return answer;
}

std::optional<std::string> default_for(const std::string& scheme) {
    auto path = mimeapps_path();
    if (!path) return std::nullopt;
    auto file = read_lines(*path);
    if (!file) return std::nullopt;
    const auto at = find_key(file->lines, scan_group(file->lines), mime_type(scheme));
    if (!at) return std::nullopt;
    const auto ids = split_ids(value_of(file->lines[*at]));
    // A key with an empty list counts as no default.
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

}  // namespace quenby::platform::url_handler
