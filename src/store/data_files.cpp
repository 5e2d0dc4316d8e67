#include "store/data_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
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

int write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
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

Result<void> write_data_file(const fs::path& requested, std::string_view bytes) {
    // A data file that is a symbolic link is replaced where the link points.
    fs::path path = requested;
    struct stat link{};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::error_code ec;
        fs::path target = fs::weakly_canonical(path, ec);
        if (!ec) path = target;
    }

    static std::atomic<unsigned> counter{0};
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = path.parent_path() /
                    ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) return os_error(errno);
    }

    int code = write_all(fd, bytes);
    if (code == 0) {
        struct stat old{};
        if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
            (void)::fchmod(fd, old.st_mode & 07777);
        }
        if (::fsync(fd) != 0) code = errno;
    }
    if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
    if (code == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) code = errno;
    if (code != 0) {
        ::unlink(temporary.c_str());
        return os_error(code);
    }
    // Make the rename itself durable; a failure here loses nothing that was promised.
    if (const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return {};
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

FileText read_data_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno == ENOENT ? FileState::Missing : FileState::Unreadable, {}};
    FileText file{FileState::Read, {}};
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            file = {FileState::Unreadable, {}};
            break;
        }
        if (n == 0) break;
        file.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return file;
}

Result<void> set_aside_unreadable(const fs::path& path) {
    const std::string base = path.string() + ".unreadable-" + utc_stamp();
    for (int n = 1; n <= 1000; ++n) {
        const fs::path aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        if (exists_no_follow(aside)) continue;
        if (::rename(path.c_str(), aside.c_str()) != 0) return os_error(errno);
        return {};
    }
    return os_error(EEXIST);
}

}  // namespace quenby::store
