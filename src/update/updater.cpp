/*
 * Turns a fetched manifest into a newer Release, downloads the installer into a PrivateFile inside
 * a freshly made private folder, verifies its minisign signature and keeps it. It later sweeps
 * away installer folders left by earlier runs. A process-wide map under own_folders_mutex records
 * the folders this process made (false while downloading, true once kept), and both sweeps consult
 * it so they spare them. A PrivateFile owns its descriptor and path: until keep() hands the path
 * out, destruction or move-assignment unlinks the file and removes its folder.
 * remove_earlier_installers looks only inside CheckedFolder-checked parents and spares any folder
 * holding a file that some process runs, has open or maps.
 */
#include "update/updater.h"
#include "common/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "update/minisign.h"
#include "update/private_folder.h"
#include "update/semver.h"

namespace quenby::update {
namespace fs = std::filesystem;
namespace {

Error os_error(int code) { return Error{std::system_category().message(code)}; }

// PrivateFile::create passes this same text to make_private_folder. installer_folder_name accepts
// only this prefix followed by exactly six letters or digits.
constexpr std::string_view kInstallerFolderPrefix = "quenby-update-";

// The installer folders of this process: downloads in progress (false) and installers kept to be
// started (true). Never removed as left behind.
std::mutex own_folders_mutex;
// The map is built on first use; every read or change must hold own_folders_mutex.
std::map<fs::path, bool>& own_folders() {
    static std::map<fs::path, bool> folders;
    return folders;
}
// Registering inserts the folder as in progress; emplace leaves an existing entry, kept or not, as
// it is. Unregistering erases the entry whatever its state.
void own_folder(const fs::path& folder, bool own) {
    const std::lock_guard lock(own_folders_mutex);
    if (own) {
        own_folders().emplace(folder, false);
    } else {
        own_folders().erase(folder);
    }
}
// operator[] inserts a missing entry, so a folder that was never registered is marked kept as
// well.
void kept_folder(const fs::path& folder) {
    const std::lock_guard lock(own_folders_mutex);
    own_folders()[folder] = true;
}
bool is_own_folder(const fs::path& folder) {
    const std::lock_guard lock(own_folders_mutex);
    return own_folders().count(folder) != 0;
}

bool starts_with_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

// An error answer: the prefix and the updater's text, which may quote the server, as a person
// may read it.
std::string error_text(std::string_view prefix, std::string_view updater_text) {
    return utf8::shown_text(std::string(prefix) + std::string(updater_text), kMaxErrorChars);
}

}  // namespace

// Missing notes become JSON null, so the "notes" key is always present.
store::Json to_json(const UpdateInfo& info) {
    store::Json json = store::Json::object();
    json["version"] = info.version;
    json["notes"] = info.notes ? store::Json(*info.notes) : store::Json(nullptr);
    return json;
}

// Errors come in a fixed order: first the manifest, then the running version. An offered version
// that is not higher (running 1.2.0, offered 1.2.0) answers an empty optional before the platform
// is looked up. A manifest lacking this platform is therefore an error only when an update is
// actually offered.
Result<std::optional<Release>> newer_release(std::string_view manifest_text, std::string_view current,
                                             std::string_view platform) {
    Result<Manifest> manifest = parse_manifest(manifest_text);
    if (!manifest) return Error{manifest.error()};
    const auto running = parse_semver(current);
    if (!running) return Error{"the running version \"" + std::string(current) + "\" is not a semantic version"};
    const auto offered = parse_semver(manifest->version);  // parse_manifest checked it
    if (!offered || compare(*offered, *running) != std::strong_ordering::greater) return std::optional<Release>{};

    const auto entry = manifest->platforms.find(platform);
    if (entry == manifest->platforms.end()) {
        return Error{"the update manifest has no release for this platform (" + std::string(platform) + ")"};
    }
    // Only the scheme of the download address is checked here.
    if (!starts_with_https(entry->second.url)) return Error{"the update's download address is not an https address"};
    return std::optional<Release>{Release{manifest->version, manifest->notes, entry->second.url, entry->second.signature}};
}

// A failed fetch and a bad manifest both get kCheckFailedPrefix, so the caller sees one kind of
// failure.
Result<std::optional<Release>> check_for_update(const Result<std::string>& fetched, std::string_view current,
                                                std::string_view platform) {
    if (!fetched) return Error{error_text(kCheckFailedPrefix, fetched.error())};
    Result<std::optional<Release>> release = newer_release(*fetched, current, platform);
    if (!release) return Error{error_text(kCheckFailedPrefix, release.error())};
    return release;
}

std::string download_status_error(int status) { return std::string(kDownloadStatusPrefix) + std::to_string(status); }

std::string install_failed(std::string_view updater_text) { return error_text(kInstallFailedPrefix, updater_text); }

// The checks run in order: status, size, signature, and only then keep. The file is taken by
// value, so any early return destroys it, and that deletes the download and its folder.
Result<fs::path> accept_download(const Release& release, int http_status, PrivateFile file,
                                 std::string_view public_key) {
    if (http_status < 200 || http_status > 299) return Error{install_failed(download_status_error(http_status))};
    // size() counts the bytes appended through append(), not the size the file system reports.
    if (file.size() > kMaxInstallerBytes) return Error{install_failed("the download is larger than any installer")};
    if (Result<void> verified = verify_minisign_file(public_key, release.signature, file.descriptor()); !verified) {
        return Error{install_failed(verified.error())};
    }
    Result<fs::path> kept = file.keep();
    if (!kept) return Error{install_failed(kept.error())};
    return kept;
}

std::string installer_file_name(std::string_view url) {
    constexpr std::string_view kFallback = "quenby-update-installer";
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last.size() > 128 || last.front() == '.') return std::string(kFallback);
    for (const char c : last) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-' || c == '+';
        if (!allowed) return std::string(kFallback);
    }
    return std::string(last);
}

// Uses the temporary folder when it and every folder above it pass CheckedFolder's check. Only
// when one of them is open to other users does it fall back to the cache folder's package folder,
// which is made if missing. Any other failure of the temporary folder is returned without trying
// the cache.
Result<PrivateFile> PrivateFile::create(std::string_view file_name) {
    if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..") {
        return Error{"the installer's file name is not usable"};
    }
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return Error{ec.message()};
    // (installer_parents names the same two folders.)
    // The installer is started by its path later: no other user may be able to rename a folder
    // on that path and put another in its place.
    bool open_to_others = false;
    Result<CheckedFolder> parent = CheckedFolder::open(base, false, &open_to_others);
    if (!parent && open_to_others) {
        const Result<fs::path> cache = cache_home();
        // With no cache folder known, the answer is the temporary folder's error.
        if (!cache) return Error{parent.error()};
        parent = CheckedFolder::open(*cache / config::kPackageName, true);
    }
    if (!parent) return Error{parent.error()};
    Result<CheckedFolder> folder = parent->make_private_folder("quenby-update-");
    if (!folder) return Error{folder.error()};
    const std::string name(file_name);
    // O_CREAT with O_EXCL and O_NOFOLLOW fails if the name already exists, link or not, in the
    // folder just made.
    const int fd = ::openat(folder->descriptor(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int code = errno;
        ::unlinkat(parent->descriptor(), folder->path().filename().c_str(), AT_REMOVEDIR);
        return os_error(code);
    }
    // Registered only after the file is open; from here on the sweeps skip this folder.
    own_folder(folder->path(), true);
    return PrivateFile(folder->path() / name, fd);
}

// lstat does not follow links, so a link put at the path fails S_ISREG. Device and inode must
// match the fstat taken before accept_download, and the owner must be this user.
Result<void> still_the_verified_file(const fs::path& path, const struct stat& verified) {
    struct stat now{};
    if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != verified.st_dev ||
        now.st_ino != verified.st_ino || now.st_uid != ::geteuid()) {
        return Error{"the installer's file was replaced after it was verified"};
    }
    return {};
}

// The moved-from path is cleared explicitly, so the source's destructor has nothing to unlink.
PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {
    other.path_.clear();
}

// The file this object held is deleted first, before it takes over the other's.
PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        other.path_.clear();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

PrivateFile::~PrivateFile() { discard(); }

// Closes, unlinks the file, then removes the folder; rmdir removes only an empty folder. After
// this path_ is empty, so a second call only closes nothing.
void PrivateFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    ::rmdir(path_.parent_path().c_str());
    own_folder(path_.parent_path(), false);
    path_.clear();
}

// size_ grows only after write_all reports 0 for the whole piece.
Result<void> PrivateFile::append(std::string_view bytes) {
    if (fd_ < 0) return Error{"the installer's file is closed"};
    if (const int code = write_all(fd_, bytes); code != 0) return os_error(code);
    size_ += bytes.size();
    return {};
}

// Fails once the descriptor is gone, including after an earlier keep.
Result<fs::path> PrivateFile::keep() {
    if (fd_ < 0) return Error{"the installer's file is closed"};
    // The file's contents are flushed to disk, then it is made executable by its owner. Any
    // failure, including close but not EINTR, discards the file and its folder.
    int code = ::fsync(fd_) == 0 ? 0 : errno;
    if (code == 0 && ::fchmod(fd_, 0700) != 0) code = errno;
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
    if (code != 0) {
        discard();
        return os_error(code);
    }
    // Marks the folder kept and hands the path out. Clearing path_ means the destructor no longer
    // deletes the file.
    kept_folder(path_.parent_path());
    return std::exchange(path_, fs::path());
}

}  // namespace quenby::update

namespace quenby::update {
namespace {

using FileId = std::pair<dev_t, ino_t>;

// Every regular file below the folder `fd` (which this closes), links not followed; at most a
// bounded number, deep and many. False when the folder holds more than that.
bool files_below(int fd, std::vector<FileId>& files, int depth = 0) {
    // The folder descriptor is closed on both paths: directly when fdopendir fails, otherwise by
    // closedir.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool complete = true;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status{};
        // Entries that vanish or cannot be examined are skipped. Links and other non-regular
        // entries are not recorded.
        if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(status.st_mode)) {
            files.emplace_back(status.st_dev, status.st_ino);
        } else if (S_ISDIR(status.st_mode)) {
            const int below = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (depth >= 16 || below < 0 || !files_below(below, files, depth + 1)) complete = false;
        }
        // Past 100000 files, or at depth 16, the result is incomplete and the caller leaves the
        // folder alone.
        if (files.size() > 100000) complete = false;
        if (!complete) break;
    }
    ::closedir(dir);
    return complete;
}

// Removes everything below the folder `fd` (which this closes), links not followed.
void remove_below(int fd, int depth = 0) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // All names are collected before anything is removed, so the listing is not read while entries
    // change.
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    for (const std::string& name : names) {
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) continue;
        // A directory refuses plain unlinkat with EISDIR or EPERM. It is then emptied recursively,
        // up to depth 16, and removed; deeper trees stay, and the removals above them then fail
        // quietly.
        if ((errno == EISDIR || errno == EPERM) && depth < 16) {
            const int below = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below >= 0) remove_below(below, depth + 1);
            ::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR);
        }
    }
    ::closedir(dir);
}

// The files that some process visible here runs, has open or has mapped, among `wanted`.
std::set<FileId> in_use(const std::set<FileId>& wanted) {
    // Looks at every numeric /proc entry: the program through exe, each descriptor through fd, and
    // each mapped file through maps. Entries of processes that cannot be read add nothing.
    std::set<FileId> used;
    DIR* proc = ::opendir("/proc");
    if (!proc) return wanted;  // nobody can tell: everything counts as in use
    const auto note = [&](const struct stat& status) {
        const FileId id{status.st_dev, status.st_ino};
        if (wanted.count(id)) used.insert(id);
    };
    while (const struct dirent* entry = ::readdir(proc)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::string base = "/proc/" + std::string(name);
        struct stat status{};
        if (::stat((base + "/exe").c_str(), &status) == 0) note(status);
        if (DIR* fds = ::opendir((base + "/fd").c_str())) {
            while (const struct dirent* fd = ::readdir(fds)) {
                if (fd->d_name[0] == '.') continue;
                // Flag 0 follows the descriptor's link to the open file itself.
                if (::fstatat(::dirfd(fds), fd->d_name, &status, 0) == 0) note(status);
            }
            ::closedir(fds);
        }
        // "start-end perms offset MAJ:MIN inode path": mapped files, a program's libraries among them.
        if (std::FILE* maps = std::fopen((base + "/maps").c_str(), "re")) {
            char line[4096];
            while (std::fgets(line, sizeof line, maps)) {
                unsigned int major_number = 0, minor_number = 0;
                unsigned long long inode = 0;
                // Device numbers are hexadecimal: "08:02" becomes makedev(8, 2). Inode 0 marks a
                // mapping with no file.
                if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major_number, &minor_number, &inode) == 3 && inode != 0) {
                    const FileId id{::makedev(major_number, minor_number), static_cast<ino_t>(inode)};
                    if (wanted.count(id)) used.insert(id);
                }
            }
            std::fclose(maps);
        }
    }
    ::closedir(proc);
    return used;
}

// "quenby-update-Ab3x9Z" is accepted; "quenby-update-Ab3x9" and "quenby-update-Ab3x9Z7" are not.
bool installer_folder_name(std::string_view name) {
    if (name.size() != kInstallerFolderPrefix.size() + 6 || name.substr(0, kInstallerFolderPrefix.size()) != kInstallerFolderPrefix) {
        return false;
    }
    for (const char c : name.substr(kInstallerFolderPrefix.size())) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

// Under the lock, the in-progress entries are taken out of the map. Their removal happens after
// the lock is released, and kept installers stay registered.
void remove_partial_downloads() {
    std::vector<fs::path> partial;
    {
        const std::lock_guard lock(own_folders_mutex);
        for (auto it = own_folders().begin(); it != own_folders().end();) {
            if (it->second) {
                ++it;
                continue;
            }
            partial.push_back(it->first);
            it = own_folders().erase(it);
        }
    }
    for (const fs::path& folder : partial) {
        // Made by this process, for its user alone: only the folder itself is checked again.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat status{};
        // The folder must still be a folder this user owns, opened without following a link.
        if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        remove_below(fd);
        ::rmdir(folder.c_str());
    }
}

// The same two folders PrivateFile::create may use, temporary folder first. Either one is left out
// when it is unknown.
std::vector<fs::path> installer_parents() {
    std::vector<fs::path> parents;
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    if (!ec) parents.push_back(temporary);
    if (const Result<fs::path> cache = cache_home()) parents.push_back(*cache / config::kPackageName);
    return parents;
}

// Works in two passes. The first collects the candidate folders and their files from every parent;
// one /proc scan then covers all candidates, and the second pass removes the ones whose files are
// not in use. Parents are opened without make_missing, so a missing one is skipped.
std::vector<fs::path> remove_earlier_installers(const std::vector<fs::path>& parents) {
    struct Candidate {
        fs::path path;
        int parent_fd;
        std::string name;
        std::vector<FileId> files;
    };
    // Keeps every checked parent open until the end, so each candidate's parent_fd stays valid.
    // Growing the vector moves the objects, and a move hands the descriptor over.
    std::vector<CheckedFolder> opened;
    std::vector<Candidate> candidates;
    for (const fs::path& parent : parents) {
        // Only in a folder nobody else can change: what is removed is what was looked at.
        Result<CheckedFolder> folder = CheckedFolder::open(parent, false);
        if (!folder) continue;
        // Lists through a readable descriptor for ".", since the checked folder's own descriptor
        // serves only the *at() calls.
        const int listing = ::openat(folder->descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!dir) {
            if (listing >= 0) ::close(listing);
            continue;
        }
        std::vector<std::string> names;
        while (const struct dirent* entry = ::readdir(dir)) {
            if (installer_folder_name(entry->d_name)) names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        opened.push_back(std::move(*folder));
        const CheckedFolder& checked = opened.back();
        for (const std::string& name : names) {
            const fs::path path = checked.path() / name;
            if (is_own_folder(path)) continue;
            const int fd = ::openat(checked.descriptor(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat status{};
            // Only folders this user owns with no group or other permission bits, as
            // make_private_folder makes them.
            if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
                (status.st_mode & 077) != 0) {
                ::close(fd);
                continue;
            }
            Candidate candidate{path, checked.descriptor(), name, {}};
            // files_below closes fd in every case.
            if (!files_below(fd, candidate.files)) continue;  // more than any installer leaves: left alone
            candidates.push_back(std::move(candidate));
        }
    }
    std::vector<fs::path> removed;
    // With no candidates, the /proc scan is skipped.
    if (candidates.empty()) return removed;
    std::set<FileId> wanted;
    for (const Candidate& candidate : candidates) wanted.insert(candidate.files.begin(), candidate.files.end());
    const std::set<FileId> used = in_use(wanted);
    for (const Candidate& candidate : candidates) {
        bool busy = false;
        // One file in use keeps the whole folder.
        for (const FileId& file : candidate.files) busy = busy || used.count(file) != 0;
        // Checked again here, because another thread may register a folder after the first check.
        if (busy || is_own_folder(candidate.path)) continue;
        // The folder is reopened by name under its checked parent, without following a link.
        const int fd = ::openat(candidate.parent_fd, candidate.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        remove_below(fd);
        // Only folders whose final removal succeeded are reported; one with entries left over is
        // not.
        if (::unlinkat(candidate.parent_fd, candidate.name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(candidate.path);
    }
    return removed;
}

}  // namespace quenby::update
