// The application data folder and the whole-file primitives every store goes through.
//
// The folder is $XDG_DATA_HOME (else ~/.local/share) followed by the application identifier.
// Nothing is cached: every load reads its file again and every save replaces it whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/json_text.h"
#include "store/result.h"

namespace quenby::store {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kAccountsFile = "accounts.json";
inline constexpr std::string_view kLegacyAccountFile = "account.json";
inline constexpr std::string_view kContactsFile = "contacts.json";
inline constexpr std::string_view kMessagesFile = "messages.json";
inline constexpr std::string_view kCallLogFile = "call-log.json";

// The application data folder, created with every missing parent (new folders are private to
// the user) on every call, reads included. Fails with the operating system's text, or when
// no home folder is known.
Result<std::filesystem::path> data_folder();

// The full path of a file in the data folder; forms (and creates) the folder first.
Result<std::filesystem::path> data_file_path(std::string_view file_name);

// The deepest nesting of arrays and objects a data file is read with. The records need three
// levels at most (settings, its shortcuts, a shortcut); a file nested deeper in what is read is
// not valid, and it is refused as soon as the reading gets there. (A member of settings.json
// that is not read is skipped whatever it holds, and does not count.)
inline constexpr std::size_t kMaxDataFileDepth = 32;

// What a save does with the file it replaces.
enum class OldFile {
    Replace,   // the new file takes its place; a symbolic link is written through
    SetAside,  // the entry itself (a file, a folder, a symbolic link) is first moved to
               // "<name>.unreadable-<UTC time>" beside it (see below)
};

// Replaces the file at `path` with `bytes`: writes a temporary file in the same folder, flushes
// it to the disk and renames it over the old file, so a crash leaves the old file or the new
// one, never a part. The old file is set aside only once the new one is complete, right before
// the rename; a write that fails leaves the old file where it was. An existing file keeps its
// permissions. Temporary files of this file left behind by a process that died before its
// rename are removed. Fails with the operating system's text.
Result<void> write_data_file(const std::filesystem::path& path, std::string_view bytes,
                             OldFile old = OldFile::Replace);

// Deletes a file of the data folder; a file that does not exist counts as deleted.
Result<void> remove_data_file(std::string_view file_name);

// The lock of one data file. Whoever changes a file (read, alter, write, or delete) holds it
// for the whole change so two changes of one file never interleave. Loads need no lock: a file
// is only ever replaced whole by a rename. The primitives above take no lock themselves.
std::unique_lock<std::mutex> lock_data_file(std::string_view file_name);

enum class FileState {
    Missing,     // no such file
    NotRegular,  // something that is not a regular file (a folder, a named pipe, a device)
    Unreadable,  // a regular file that could not be read; `error` holds the system's text
    Read,        // `text` holds its content, read whole
};

struct FileText {
    FileState state = FileState::Missing;
    std::string text;
    std::string error;
    bool cut = false;  // Read, but only its beginning: `refuse` refused it there
};

// What a save does with the entry at `path` of the data folder, from what loading it found
// (`taken`: it read as a valid file; `invalid`: its bytes were read whole but are not valid).
// A folder is set aside whole. A symbolic link is written through only when it leads to a valid
// file; otherwise the link itself is set aside, so that nothing outside the data folder is ever
// moved or written. A regular file is set aside when it is invalid; anything else is replaced.
OldFile old_file_fate(const std::filesystem::path& path, bool taken, bool invalid);

// Reads a whole file. Never blocks on something that is not a regular file: that is never read.
// When `refuse` is given and the file is longer than one read, it is shown the first read's
// bytes; answering true stops the reading there (the file is Read, and `cut`).
FileText read_data_file(const std::filesystem::path& path,
                        bool (*refuse)(std::string_view start, const void* context) = nullptr,
                        const void* context = nullptr);

// Moves a file out of the way, to "<name>.unreadable-<UTC time>" beside it, so that what it
// held is kept. For a file whose bytes were read whole and are not valid, never for one whose
// reading failed.
Result<void> set_aside_unreadable(const std::filesystem::path& path);

// What a load found in a file that is read as one JSON value with a record reader. A file that
// is missing or is not a regular file reads as absent.
template <class T>
struct LoadedFile {
    std::optional<T> value;  // set when the file was read and every rule held
    bool invalid = false;    // its bytes were read whole but do not parse or break a rule
    std::string read_error;  // set when the file exists but reading it failed: the system's text

    bool read_failed() const { return !read_error.empty(); }
};

// Loads the file at `path` with `read`. Without `rules` a key repeated in any object makes the
// file invalid; with them, only where the rules say.
template <class T, class Reader>
LoadedFile<T> load_json_file(const std::filesystem::path& path, Reader&& read, const KeyRules* rules = nullptr) {
    // A file nested too deep is known as invalid by its beginning: the rest is not read.
    const auto too_deep = [](std::string_view start, const void* context) {
        return json_start_too_deep(start, static_cast<const KeyRules*>(context), kMaxDataFileDepth);
    };
    FileText file = read_data_file(path, too_deep, rules);
    if (file.state == FileState::Missing || file.state == FileState::NotRegular) return {};
    if (file.state == FileState::Unreadable) return {std::nullopt, false, std::move(file.error)};
    if (file.cut) return {std::nullopt, true, {}};
    Result<Json> json = rules ? parse_json_text(file.text, *rules, kMaxDataFileDepth)
                              : parse_json_text(file.text, kMaxDataFileDepth);
    if (!json) return {std::nullopt, true, {}};
    Result<T> record = read(*json);
    if (!record) return {std::nullopt, true, {}};
    return {std::move(record).value(), false, {}};
}

// Loads a named file with `read`; a path that cannot be formed reads as missing.
template <class T, class Reader>
LoadedFile<T> load_json_file(std::string_view file_name, Reader&& read, const KeyRules* rules = nullptr) {
    Result<std::filesystem::path> path = data_file_path(file_name);
    if (!path) return {};
    return load_json_file<T>(*path, std::forward<Reader>(read), rules);
}

// The saving steps under the file's lock held by the caller: forms the path and writes `text`,
// setting the old entry aside by old_file_fate (a file whose bytes are there but `read` cannot
// take them, a folder, a link that leads to no valid file). A regular file whose reading fails
// is simply replaced: only its reading failed, not its content.
template <class T, class Reader>
Result<void> save_json_file(std::string_view file_name, std::string_view text, Reader&& read,
                            const KeyRules* rules = nullptr) {
    Result<std::filesystem::path> path = data_file_path(file_name);
    if (!path) return Error{path.error()};
    const LoadedFile<T> old = load_json_file<T>(*path, std::forward<Reader>(read), rules);
    return write_data_file(*path, text, old_file_fate(*path, old.value.has_value(), old.invalid));
}

}  // namespace quenby::store
