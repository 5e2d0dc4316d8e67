// The application data folder and the whole-file primitives every store goes through.
//
// The folder is $XDG_DATA_HOME (else ~/.local/share) followed by the application identifier.
// Nothing is cached: every load reads its file again and every save replaces it whole.
#pragma once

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

// Replaces the file at `path` with `bytes`: writes a temporary file in the same folder, flushes
// it to the disk and renames it over the old file, so a crash leaves the old file or the new
// one, never a part. An existing file keeps its permissions. Fails with the operating system's
// text.
Result<void> write_data_file(const std::filesystem::path& path, std::string_view bytes);

// Deletes a file of the data folder; a file that does not exist counts as deleted.
Result<void> remove_data_file(std::string_view file_name);

// The lock of one data file. Whoever changes a file (read, alter, write, or delete) holds it
// for the whole change so two changes of one file never interleave. Loads need no lock: a file
// is only ever replaced whole by a rename. The primitives above take no lock themselves.
std::unique_lock<std::mutex> lock_data_file(std::string_view file_name);

enum class FileState {
    Missing,     // no such file
    Unreadable,  // it exists but could not be read
    Read,        // `text` holds its content
};

struct FileText {
    FileState state = FileState::Missing;
    std::string text;
};

FileText read_data_file(const std::filesystem::path& path);

// Moves a file that exists but could not be read or parsed out of the way, to
// "<name>.unreadable-<UTC time>" beside it, so the next save does not destroy what it held.
Result<void> set_aside_unreadable(const std::filesystem::path& path);

// What a load found in a file that is read as one JSON value with a record reader.
template <class T>
struct LoadedFile {
    std::optional<T> value;   // set when the file was read and every rule held
    bool unreadable = false;  // the file exists but could not be read, parsed or taken
};

template <class T, class Reader>
LoadedFile<T> load_json_file(const std::filesystem::path& path, Reader&& read) {
    FileText file = read_data_file(path);
    if (file.state == FileState::Missing) return {};
    if (file.state == FileState::Unreadable) return {std::nullopt, true};
    Result<Json> json = parse_json_text(file.text);
    if (!json) return {std::nullopt, true};
    Result<T> record = read(*json);
    if (!record) return {std::nullopt, true};
    return {std::move(record).value(), false};
}

// Loads a named file with `read`; a path that cannot be formed reads as missing.
template <class T, class Reader>
LoadedFile<T> load_json_file(std::string_view file_name, Reader&& read) {
    Result<std::filesystem::path> path = data_file_path(file_name);
    if (!path) return {};
    return load_json_file<T>(*path, std::forward<Reader>(read));
}

// The saving steps under the file's lock held by the caller: forms the path, sets aside an
// existing file that `read` cannot take, then writes `text`.
template <class T, class Reader>
Result<void> save_json_file(std::string_view file_name, std::string_view text, Reader&& read) {
    Result<std::filesystem::path> path = data_file_path(file_name);
    if (!path) return Error{path.error()};
    if (load_json_file<T>(*path, std::forward<Reader>(read)).unreadable) {
        if (Result<void> moved = set_aside_unreadable(*path); !moved) return moved;
    }
    return write_data_file(*path, text);
}

}  // namespace quenby::store
