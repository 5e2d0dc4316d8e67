// Folders whose names keep naming the same thing: the folder and every folder on its path from
// the root can be changed by no one but this user and the superuser. Nobody else can then rename
// an entry away and put another in its place, so a path below such a folder, once checked, leads
// to what it led to (the installer that was verified, say) for as long as the process runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quenby::update {

// The answer when a folder on the way is open to other users: "<folder> can be changed by
// other users".
std::string open_to_others_text(const std::filesystem::path& folder);

// An open folder, checked along its path; closed when this goes.
class CheckedFolder {
public:
    // Resolves `path` (links followed) and opens each folder from the root down without following
    // a link, checking that each is owned by the superuser or this user (in a user namespace that
    // does not map the superuser, the overflow user id counts as the superuser's) and that nobody else may
    // write in it, unless its sticky bit lets others remove only their own entries. With
    // `make_missing`, missing folders are made (mode 0700). Fails with the system's text, or with
    // open_to_others_text; `open_to_others` tells which.
    static Result<CheckedFolder> open(const std::filesystem::path& path, bool make_missing,
                                      bool* open_to_others = nullptr);

    CheckedFolder(CheckedFolder&& other) noexcept;
    CheckedFolder& operator=(CheckedFolder&& other) noexcept;
    CheckedFolder(const CheckedFolder&) = delete;
    CheckedFolder& operator=(const CheckedFolder&) = delete;
    ~CheckedFolder();

    // A descriptor for the *at() calls (O_PATH).
    int descriptor() const { return fd_; }
    // The folder's path without links.
    const std::filesystem::path& path() const { return path_; }

    // Makes a new folder of this user's alone (mode 0700) named `prefix` and six random letters
    // and digits inside this one, and opens it.
    Result<CheckedFolder> make_private_folder(std::string_view prefix) const;

private:
    CheckedFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
Result<std::filesystem::path> cache_home();

}  // namespace quenby::update
