#include "store/data_files.h"
#include "common/io.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "app_config.h"

namespace quenby::store {
namespace fs = std::filesystem;
namespace {

Error os_error(int code) { return Error{std::system_category().message(code)}; }

// The user's data folder by the XDG rules: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share.
Result<fs::path> user_data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg);
    const char* home = std::getenv("HOME");
    std::string from_passwd;
    if (!home || !*home) {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir && *found->pw_dir) {
            from_passwd = found->pw_dir;
            home = from_passwd.c_str();
        }
    }
    if (!home || !*home) return Error{"Could not find the user's home folder"};
    return fs::path(home) / ".local" / "share";
}

// mkdir -p with mode 0700 for the folders it makes; 0 or the errno of the first failure.
int make_folders(const fs::path& folder) {
    fs::path current;
    for (const fs::path& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        const int code = errno;
        struct stat st{};
        if (::stat(current.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return ENOTDIR;
        }
        return code;
    }
    return 0;
}

std::string utc_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text, n);
}

bool exists_no_follow(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The temporary files this process is writing now, by full path, so that removing the
// leftovers of a file never takes one that a save running at the same time is still writing.
class TemporaryFiles {
public:
    void add(const fs::path& path) {
        std::lock_guard guard(lock_);
        open_.insert(path.string());
    }
    void remove(const fs::path& path) {
        std::lock_guard guard(lock_);
        open_.erase(path.string());
    }
    bool contains(const fs::path& path) {
        std::lock_guard guard(lock_);
        return open_.contains(path.string());
    }

private:
    std::mutex lock_;
    std::set<std::string> open_;
};

TemporaryFiles& temporary_files() {
    static TemporaryFiles files;
    return files;
}

// The start of the names of a file's temporary files: ".<name>.tmp-"; the name then ends in
// "<process id>-<number>".
std::string temporary_prefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

// The process id in the rest of a temporary file's name, "<digits>-<digits>"; 0 when the rest
// has another form.
pid_t temporary_owner(std::string_view rest) {
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return 0;
    const auto digits = [](std::string_view part) {
        return part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return 0;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    return ec == std::errc() && end == rest.data() + dash ? pid : 0;
}

// Removes the temporary files of the file at `path` that a process left behind when it died
// between writing one and renaming it: those of this process that no save is writing now (a
// process before this one may have had the same id) and those of processes that are gone.
// Another file's temporary files are never touched. Failures are ignored: this is tidying.
void remove_leftovers(const fs::path& path) {
    const std::string prefix = temporary_prefix(path);
    const pid_t self = ::getpid();
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const pid_t owner = temporary_owner(std::string_view(name).substr(prefix.size()));
        if (owner <= 0) continue;
        // A name in use is never given again, so one not being written now stays a leftover.
        const bool busy = owner == self ? temporary_files().contains(it->path())
                                        : ::kill(owner, 0) == 0 || errno != ESRCH;
        if (busy) continue;
        leftovers.push_back(it->path());
    }
    for (const fs::path& leftover : leftovers) {
        struct stat st{};
        if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlink(leftover.c_str());
    }
}

// Moves the file at `path` aside; 0, or the errno of the failure. `aside` is its new path.
int move_aside(const fs::path& path, fs::path& aside) {
    const std::string base = path.string() + ".unreadable-" + utc_stamp();
    for (int n = 1; n <= 1000; ++n) {
        aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        if (exists_no_follow(aside)) continue;
        return ::rename(path.c_str(), aside.c_str()) == 0 ? 0 : errno;
    }
    return EEXIST;
}

}  // namespace

Result<fs::path> data_folder() {
    Result<fs::path> home = user_data_home();
    if (!home) return home;
    fs::path folder = *home / config::kAppIdentifier;
    if (const int code = make_folders(folder); code != 0) return os_error(code);
    return folder;
}

Result<fs::path> data_file_path(std::string_view file_name) {
    Result<fs::path> folder = data_folder();
    if (!folder) return folder;
    return *folder / fs::path(file_name);
}

Result<void> write_data_file(const fs::path& requested, std::string_view bytes, OldFile old) {
    // A file that is a symbolic link is replaced where the link points, unless the link itself
    // is to be set aside: then the link is moved and a file takes its place.
    fs::path path = requested;
    struct stat link{};
    if (old == OldFile::Replace && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::error_code ec;
        fs::path target = fs::weakly_canonical(path, ec);
        if (!ec) path = target;
    }

    remove_leftovers(path);

    static std::atomic<unsigned> counter{0};
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = path.parent_path() / (temporary_prefix(path) + std::to_string(::getpid()) + "-" +
                                          std::to_string(counter.fetch_add(1)));
        temporary_files().add(temporary);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int code = errno;
            temporary_files().remove(temporary);
            if (code != EEXIST || attempt >= 100) return os_error(code);
        }
    }

    int code = write_all(fd, bytes);
    if (code == 0) {
        struct stat previous{};
        if (::lstat(path.c_str(), &previous) == 0 && S_ISREG(previous.st_mode)) {
            (void)::fchmod(fd, previous.st_mode & 07777);
        }
        if (::fsync(fd) != 0) code = errno;
    }
    if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
    // The new file is complete: only now is the old one moved out of its way.
    fs::path aside;
    if (code == 0 && old == OldFile::SetAside) {
        if (const int moved = move_aside(path, aside); moved != 0) {
            aside.clear();
            if (moved != ENOENT) code = moved;  // a file already gone needs no setting aside
        }
    }
    if (code == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        code = errno;
        if (!aside.empty()) (void)::rename(aside.c_str(), path.c_str());  // put it back
    }
    if (code != 0) ::unlink(temporary.c_str());
    temporary_files().remove(temporary);
    if (code != 0) return os_error(code);
    // Make the rename itself durable; a failure here loses nothing that was promised.
    if (const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return {};
}

OldFile old_file_fate(const fs::path& path, bool taken, bool invalid) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return OldFile::Replace;
    if (S_ISDIR(st.st_mode)) return OldFile::SetAside;
    if (S_ISLNK(st.st_mode)) return taken ? OldFile::Replace : OldFile::SetAside;
    return invalid ? OldFile::SetAside : OldFile::Replace;
}

Result<void> remove_data_file(std::string_view file_name) {
    Result<fs::path> path = data_file_path(file_name);
    if (!path) return Error{path.error()};
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return os_error(errno);
    return {};
}

std::unique_lock<std::mutex> lock_data_file(std::string_view file_name) {
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
    std::mutex* lock = nullptr;
    {
        std::lock_guard guard(table_lock);
        auto it = locks.find(file_name);
        if (it == locks.end()) {
            it = locks.emplace(std::string(file_name), std::make_unique<std::mutex>()).first;
        }
        lock = it->second.get();
    }
    return std::unique_lock(*lock);
}

FileText read_data_file(const fs::path& path, bool (*refuse)(std::string_view start, const void* context),
                        const void* context) {
    // Without O_NONBLOCK, opening a named pipe waits for a writer that never comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) return {FileState::Missing, {}, {}};
        // Some things (a socket) cannot be opened at all; they are no regular file either.
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {FileState::NotRegular, {}, {}};
        return {FileState::Unreadable, {}, os_error(code).text};
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return {FileState::Unreadable, {}, os_error(code).text};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {FileState::NotRegular, {}, {}};
    }
    FileText file{FileState::Read, {}, {}};
    // Room for the whole file at once spares copying a large one over and over as it grows.
    constexpr std::size_t kMaxReserve = std::size_t{1} << 30;
    file.text.reserve(std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), kMaxReserve));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            file = {FileState::Unreadable, {}, os_error(errno).text};
            break;
        }
        if (n == 0) break;
        const bool first = file.text.empty();
        file.text.append(buffer, static_cast<std::size_t>(n));
        if (first && refuse && file.text.size() < static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) &&
            refuse(file.text, context)) {
            file.cut = true;
            break;
        }
    }
    ::close(fd);
    return file;
}

Result<void> set_aside_unreadable(const fs::path& path) {
    fs::path aside;
    if (const int code = move_aside(path, aside); code != 0) return os_error(code);
    return {};
}

}  // namespace quenby::store
