#include "update/private_folder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace quenby::update {
namespace fs = std::filesystem;
namespace {

Error os_error(int code) { return Error{std::system_category().message(code)}; }

// In a user namespace that does not map the superuser (a sandbox run by an ordinary user), the
// superuser's folders (/, /tmp, /home) show the kernel's overflow user id, and so do those of
// every other user outside it: there a folder with that owner counts as the superuser's, or no
// path at all would pass.
bool unmapped_owner_is_trusted(uid_t uid) {
    static const uid_t trusted_overflow = [] {
        uid_t overflow = 65534;
        if (std::FILE* file = std::fopen("/proc/sys/kernel/overflowuid", "r")) {
            unsigned long value = 0;
            if (std::fscanf(file, "%lu", &value) == 1) overflow = static_cast<uid_t>(value);
            std::fclose(file);
        }
        // Lines "<inside> <outside> <count>": is the superuser outside mapped to anyone inside?
        bool root_mapped = false;
        if (std::FILE* file = std::fopen("/proc/self/uid_map", "r")) {
            unsigned long inside = 0, outside = 0, count = 0;
            while (std::fscanf(file, "%lu %lu %lu", &inside, &outside, &count) == 3) {
                if (outside == 0 && count > 0) root_mapped = true;
            }
            std::fclose(file);
        } else {
            root_mapped = true;
        }
        return root_mapped ? static_cast<uid_t>(-1) : overflow;
    }();
    return uid == trusted_overflow;
}

// Owned by the superuser or this user, and nobody else may add, rename or remove entries: not
// writable by group or others, or sticky (others then touch only their own entries).
bool kept_from_others(const struct stat& status) {
    const bool owner_ok = status.st_uid == 0 || status.st_uid == ::geteuid() || unmapped_owner_is_trusted(status.st_uid);
    const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return S_ISDIR(status.st_mode) && owner_ok && (!others_write || (status.st_mode & S_ISVTX) != 0);
}

int open_folder(int at, const char* name) {
    return ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string open_to_others_text(const fs::path& folder) {
    return folder.string() + " can be changed by other users";
}

Result<fs::path> cache_home() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return fs::path(cache);
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".cache";
    return Error{"no cache folder is known (neither XDG_CACHE_HOME nor HOME is set)"};
}

Result<CheckedFolder> CheckedFolder::open(const fs::path& path, bool make_missing, bool* open_to_others) {
    if (open_to_others) *open_to_others = false;
    std::error_code ec;
    const fs::path resolved = make_missing ? fs::weakly_canonical(path, ec) : fs::canonical(path, ec);
    if (ec) return Error{ec.message()};
    if (!resolved.is_absolute()) return Error{"the folder's path is not absolute"};

    int fd = open_folder(AT_FDCWD, "/");
    if (fd < 0) return os_error(errno);
    CheckedFolder folder(fd, fs::path("/"));
    for (const fs::path& part : resolved.relative_path()) {
        struct stat status{};
        if (::fstat(folder.fd_, &status) != 0) return os_error(errno);
        if (!kept_from_others(status)) {
            if (open_to_others) *open_to_others = true;
            return Error{open_to_others_text(folder.path_)};
        }
        if (part.empty() || part == "." || part == "..") return Error{"the folder's path is not plain"};
        int next = open_folder(folder.fd_, part.c_str());
        if (next < 0 && errno == ENOENT && make_missing) {
            if (::mkdirat(folder.fd_, part.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
            next = open_folder(folder.fd_, part.c_str());
        }
        if (next < 0) return os_error(errno);
        folder = CheckedFolder(next, folder.path_ / part);
    }
    struct stat status{};
    if (::fstat(folder.fd_, &status) != 0) return os_error(errno);
    if (!kept_from_others(status)) {
        if (open_to_others) *open_to_others = true;
        return Error{open_to_others_text(folder.path_)};
    }
    return folder;
}

Result<CheckedFolder> CheckedFolder::make_private_folder(std::string_view prefix) const {
    constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return os_error(errno);
        std::string name(prefix);
        for (const unsigned char byte : random) name += kLetters[byte % kLetters.size()];
        if (::mkdirat(fd_, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return os_error(errno);
        }
        const int fd = open_folder(fd_, name.c_str());
        if (fd < 0) return os_error(errno);
        CheckedFolder made(fd, path_ / name);
        // The folder just made, this user's, and for this user alone.
        struct stat status{};
        if (::fstat(fd, &status) != 0) return os_error(errno);
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return Error{open_to_others_text(made.path_)};
        if ((status.st_mode & 07777) != 0700) {
            // fchmod needs a descriptor that is more than a path.
            const int real = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const bool changed = real >= 0 && ::fchmod(real, 0700) == 0;
            const int code = errno;
            if (real >= 0) ::close(real);
            if (!changed) return os_error(code);
        }
        return made;
    }
    return os_error(EEXIST);
}

CheckedFolder::CheckedFolder(CheckedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

CheckedFolder& CheckedFolder::operator=(CheckedFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

CheckedFolder::~CheckedFolder() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quenby::update
