#include "lib/desktop/single_instance.h"

#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "common/io.h"

namespace quenby::desktop {

namespace {
constexpr int kConnectTimeoutMs = 2000;
constexpr int kAnswerTimeoutMs = 10000;
constexpr int kReadTimeoutMs = 5000;
constexpr int kPollMs = 100;
constexpr char kAccepted = '\x01';
// Sent by an instance that is ending: the start waits for it to end and tries again.
constexpr char kTryAgain = '\x02';

// Whether the process at the other end of a connected local socket runs as this user (its
// credentials from when it connected, or began to listen).
bool same_user(const QLocalSocket& socket) {
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0) return false;
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    return ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           size == sizeof credentials && credentials.uid == ::geteuid();
}

// Answers a start with one byte and hangs up.
void answer_start(QLocalSocket* socket, char answer) {
    socket->write(QByteArray(1, answer));
    socket->flush();
    socket->disconnectFromServer();
}

// A hand-over that settles the start (handed over, or an instance that does not answer); none
// when nobody is there or the instance there is ending.
std::optional<SingleInstance::Start> settled_by(SingleInstance::HandOver handed) {
    switch (handed) {
        case SingleInstance::HandOver::handed:
            return SingleInstance::Start::handed;
        case SingleInstance::HandOver::unreachable:
            return SingleInstance::Start::unreachable;
        case SingleInstance::HandOver::no_instance:
        case SingleInstance::HandOver::exiting:
        case SingleInstance::HandOver::foreign:
            break;
    }
    return std::nullopt;
}
}  // namespace

SingleInstance::SingleInstance(QString data_folder, QStringList socket_parents, QObject* parent)
    : QObject(parent), data_folder_(std::move(data_folder)), socket_parents_(std::move(socket_parents)) {}

// The lock file stays open on purpose: the lock goes only when the process ends, so a start
// waits for every part of an ending instance, its SIP socket included.
SingleInstance::~SingleInstance() {
    stop();
    // The link lock goes only while it still names this process.
    if (!link_lock_.isEmpty()) {
        const QByteArray path = QFile::encodeName(link_lock_path());
        char target[256];
        const ssize_t n = ::readlink(path.constData(), target, sizeof target);
        if (n > 0 && QByteArray(target, n) == link_lock_) ::unlink(path.constData());
    }
}

QString SingleInstance::lock_path() const { return data_folder_ + QLatin1Char('/') + QLatin1String(kLockFileName); }

QString SingleInstance::link_lock_path() const {
    return data_folder_ + QLatin1Char('/') + QLatin1String(kLinkLockName);
}

QString SingleInstance::socket_path_file() const {
    return data_folder_ + QLatin1Char('/') + QLatin1String(kSocketPathFileName);
}

bool SingleInstance::is_private_folder(const QString& folder) {
    // Opened without following a link, so the checks apply to the folder itself.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    const bool ok = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
                    (status.st_mode & 077) == 0;
    ::close(fd);
    return ok;
}

bool SingleInstance::socket_fits(const QString& parent) {
    const qsizetype below = 1 + qsizetype(std::strlen(kSocketFolderTemplate)) + 1 + qsizetype(std::strlen(kSocketName));
    return QFile::encodeName(parent).size() + below <= kMaxSocketPathBytes;
}

QStringList SingleInstance::socket_parents(const QString& runtime_folder, const QString& temporary_folder) {
    QStringList parents;
    const auto absolute = [](const QString& folder) { return folder.startsWith(QLatin1Char('/')); };
    // The runtime folder is the user's alone by the XDG rules, but only one that is checked to
    // be so is used; a relative one is no runtime folder at all.
    if (absolute(runtime_folder)) {
        const QString runtime = QDir::cleanPath(runtime_folder);
        if (socket_fits(runtime) && is_private_folder(runtime)) parents << runtime;
    }
    // In a shared temporary folder the socket's folder gets a name nobody can know in advance.
    if (absolute(temporary_folder)) {
        const QString temporary = QDir::cleanPath(temporary_folder);
        if (socket_fits(temporary) && !parents.contains(temporary)) parents << temporary;
    }
    if (!parents.contains(QStringLiteral("/tmp"))) parents << QStringLiteral("/tmp");
    return parents;
}

QStringList SingleInstance::default_socket_parents() {
    return socket_parents(QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")), QFile::decodeName(qgetenv("TMPDIR")));
}

namespace {

QString error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// What the data folder says about the running instance's socket.
struct SocketPathFile {
    QString path;    // the socket's path
    QString reason;  // the instance has no socket: why
};

// Reads the file naming the socket: a regular file of the user's own, never through a link, and
// never more than a path can hold. Nothing when it is missing or not of that form.
std::optional<SocketPathFile> read_socket_path_file(const QString& file) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    QByteArray content;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) {
        char buffer[4097];
        qsizetype got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer + got, sizeof buffer - std::size_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
            if (got == qsizetype(sizeof buffer)) break;
        }
        if (got < qsizetype(sizeof buffer)) content = QByteArray(buffer, got);
    }
    ::close(fd);
    if (!content.endsWith('\n')) return std::nullopt;
    content.chop(1);
    if (content.startsWith('/') && !content.contains('\n')) return SocketPathFile{QFile::decodeName(content), {}};
    if (content.startsWith("none: ")) return SocketPathFile{{}, QString::fromUtf8(content.mid(6))};
    return std::nullopt;
}

// The socket's own folder, from the socket's path, when it has the form this class gives it.
QString socket_folder_of(const QString& socket_path) {
    const qsizetype slash = socket_path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0 || socket_path.mid(slash + 1) != QLatin1String(kSocketName)) return {};
    const QString folder = socket_path.left(slash);
    const QString name = folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype prefix = qsizetype(std::strlen(kSocketFolderTemplate)) - 6;
    if (name.size() != prefix + 6 || !name.startsWith(QLatin1String(kSocketFolderTemplate, prefix))) return {};
    return folder;
}

// Removes a socket's folder of this user's, with the socket in it.
void remove_socket_folder(const QString& folder) {
    if (folder.isEmpty() || !SingleInstance::is_private_folder(folder)) return;
    const QByteArray socket = QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(kSocketName));
    struct stat status {};
    if (::lstat(socket.constData(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(socket.constData());
    ::rmdir(QFile::encodeName(folder).constData());
}

}  // namespace

bool group_is_users_alone(gid_t gid, const std::vector<std::string>& members, const std::vector<Account>& accounts,
                          uid_t uid) {
    bool users = false;
    for (const Account& account : accounts) {
        if (account.gid != gid) continue;
        if (account.uid != uid) return false;
        users = true;
    }
    for (const std::string& member : members) {
        bool the_user = false;
        for (const Account& account : accounts) {
            if (account.name == member && account.uid == uid) the_user = true;
        }
        if (!the_user) return false;
        users = true;
    }
    return users;
}

bool group_is_users_alone(gid_t gid, uid_t uid) {
    std::vector<std::string> members;
    {
        std::vector<char> buffer(16384);
        struct group entry {};
        struct group* found = nullptr;
        int error = 0;
        while ((error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
               buffer.size() < (std::size_t(1) << 24)) {
            buffer.resize(buffer.size() * 2);
        }
        if (error != 0 || !found) return false;
        for (char** member = found->gr_mem; member && *member; ++member) members.emplace_back(*member);
    }
    // Every account whose primary group it is: the whole user database is read.
    std::vector<Account> accounts;
    ::setpwent();
    while (const struct passwd* account = ::getpwent()) {
        accounts.push_back(Account{account->pw_name ? account->pw_name : "", account->pw_uid, account->pw_gid});
    }
    ::endpwent();
    return group_is_users_alone(gid, members, accounts, uid);
}

std::optional<pid_t> lock_holder(std::string_view proc_locks, dev_t device, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiting request has "->" after the
    // number. The device is its major and minor number in hexadecimal.
    while (!proc_locks.empty()) {
        const std::size_t end = proc_locks.find('\n');
        std::string_view line = proc_locks.substr(0, end);
        proc_locks = end == std::string_view::npos ? std::string_view() : proc_locks.substr(end + 1);
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t from = line.find_first_not_of(' ', at);
            if (from == std::string_view::npos) break;
            const std::size_t to = std::min(line.find(' ', from), line.size());
            fields.push_back(line.substr(from, to - from));
            at = to;
        }
        if (fields.size() < 6 || fields[1] == "->") continue;
        const std::string_view id = fields[5];
        unsigned long major_number = 0, minor_number = 0, number = 0;
        const std::size_t colon1 = id.find(':');
        const std::size_t colon2 = colon1 == std::string_view::npos ? colon1 : id.find(':', colon1 + 1);
        if (colon2 == std::string_view::npos) continue;
        const auto parse = [](std::string_view text, unsigned long& value, int base) {
            const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
            return error == std::errc() && at == text.data() + text.size() && !text.empty();
        };
        long pid = 0;
        const std::string_view pid_text = fields[4];
        const auto [pid_end, pid_error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        if (!parse(id.substr(0, colon1), major_number, 16) ||
            !parse(id.substr(colon1 + 1, colon2 - colon1 - 1), minor_number, 16) ||
            !parse(id.substr(colon2 + 1), number, 10) || pid_error != std::errc() ||
            pid_end != pid_text.data() + pid_text.size()) {
            continue;
        }
        if (major_number == ::major(device) && minor_number == ::minor(device) && number == inode && pid > 0) {
            return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

std::string link_lock_text(const LinkLockOwner& owner) {
    return owner.host + "-" + std::to_string(owner.pid) + "-" + std::to_string(owner.start_time);
}

std::optional<LinkLockOwner> parse_link_lock(std::string_view text) {
    // The host name may hold "-": the two numbers are read from the end.
    const std::size_t second = text.rfind('-');
    if (second == std::string_view::npos || second == 0) return std::nullopt;
    const std::size_t first = text.rfind('-', second - 1);
    if (first == std::string_view::npos || first == 0) return std::nullopt;
    LinkLockOwner owner;
    owner.host = std::string(text.substr(0, first));
    const std::string_view pid = text.substr(first + 1, second - first - 1);
    const std::string_view start = text.substr(second + 1);
    long value = 0;
    auto [pid_end, pid_error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    auto [start_end, start_error] = std::from_chars(start.data(), start.data() + start.size(), owner.start_time);
    if (pid.empty() || start.empty() || pid_error != std::errc() || start_error != std::errc() ||
        pid_end != pid.data() + pid.size() || start_end != start.data() + start.size() || value <= 0) {
        return std::nullopt;
    }
    owner.pid = static_cast<pid_t>(value);
    return owner;
}

namespace {

// The start time of a process (field 22 of /proc/PID/stat, after the name in parentheses);
// none when the process is not there.
std::optional<unsigned long long> start_time_of(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray stat = file.read(4096);
    const qsizetype name_end = stat.lastIndexOf(')');
    if (name_end < 0) return std::nullopt;
    const QList<QByteArray> fields = stat.mid(name_end + 2).split(' ');
    // Field 3 (state) is the first after the name; field 22 is the start time.
    if (fields.size() < 20) return std::nullopt;
    bool ok = false;
    const unsigned long long start = fields[19].toULongLong(&ok);
    return ok ? std::optional<unsigned long long>(start) : std::nullopt;
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// Whether the process a link lock names may still be there: on another host nobody can tell.
bool link_owner_alive(const LinkLockOwner& owner) {
    if (owner.host != host_name()) return true;
    if (const auto start = start_time_of(owner.pid)) return *start == owner.start_time;
    // Not readable (a /proc that hides others' processes): only a process that is gone is gone.
    return ::kill(owner.pid, 0) == 0 || errno == EPERM;
}

// The owner's user id of a process, from its /proc folder.
std::optional<uid_t> owner_of(pid_t pid) {
    struct stat status {};
    if (::stat(QByteArray("/proc/" + QByteArray::number(pid)).constData(), &status) != 0) return std::nullopt;
    return status.st_uid;
}

QString user_name_of(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
        return QString::fromLocal8Bit(found->pw_name);
    }
    return QString::number(uid);
}

}  // namespace

SingleInstance::Lock SingleInstance::take_lock() {
    if (lock_fd_ >= 0 || !link_lock_.isEmpty() || unguarded_) return Lock::taken;
    const auto unusable = [this](const QString& problem) {
        problem_ = problem;
        return Lock::unusable;
    };
    if (data_folder_.isEmpty()) return unusable(QStringLiteral("there is no data folder"));
    // The data folder is the user's own: whoever else could write in it could replace the lock.
    // A folder its group may write in is still the user's alone when that group is the user's
    // private group (a umask of 002, as user-private groups go with).
    const int folder = ::open(QFile::encodeName(data_folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return unusable(QStringLiteral("the data folder %1: %2").arg(data_folder_, error_text(errno)));
    struct stat status {};
    if (::fstat(folder, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & S_IWOTH) != 0) {
        ::close(folder);
        return unusable(QStringLiteral("the data folder %1 is not this user's own, or others can write in it")
                            .arg(data_folder_));
    }
    if ((status.st_mode & S_IWGRP) != 0 && !group_is_users_alone(status.st_gid, ::geteuid())) {
        ::close(folder);
        const gid_t gid = status.st_gid;
        std::vector<char> buffer(16384);
        struct group entry {};
        struct group* found = nullptr;
        const QString group = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found
                                  ? QString::fromLocal8Bit(found->gr_name)
                                  : QString::number(gid);
        return unusable(QStringLiteral("the data folder %1 is not this user's own, or others can write in it "
                                       "(its group %2 may write in it, and other users are in that group)")
                            .arg(data_folder_, group));
    }
    // Not handed to the processes this one starts (the web engine's, an installer): the lock
    // is this process's alone. A link is never followed, and what is opened must be the user's
    // own file: a lock another process could share or replace guards nothing. On a read-only
    // data folder a lock file that is there still locks.
    int fd = ::openat(folder, kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    int error = errno;
    if (fd < 0 && error == EROFS) {
        fd = ::openat(folder, kLockFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && errno != ENOENT) error = errno;
    }
    if (fd < 0) {
        ::close(folder);
        return unusable(QStringLiteral("the lock file %1: %2").arg(lock_path(), error_text(error)));
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(fd);
        ::close(folder);
        return unusable(QStringLiteral("the lock file %1 is not a regular file of this user's own").arg(lock_path()));
    }
    // The lock file is the user's alone: whoever can open it can take its lock first. One that
    // others can read (made so by an older version) is closed to them from now on.
    if ((status.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        if (error == ENOSYS || error == ENOLCK || error == EOPNOTSUPP) {
            ::close(fd);
            const Lock taken = take_link_lock(folder, error);
            ::close(folder);
            if (taken == Lock::taken || taken == Lock::unguarded) clear_left_behind();
            return taken;
        }
        ::close(folder);
        if (error == EWOULDBLOCK) {
            // A phone of this user's, or a process of another user's that opened the file while
            // it could: told apart by the holder's owner.
            QFile locks(QStringLiteral("/proc/locks"));
            std::optional<pid_t> holder;
            if (locks.open(QIODevice::ReadOnly)) {
                const QByteArray text = locks.read(4 * 1024 * 1024);
                holder = lock_holder(std::string_view(text.constData(), std::size_t(text.size())), status.st_dev,
                                     status.st_ino);
            }
            ::close(fd);
            const std::optional<uid_t> owner = holder ? owner_of(*holder) : std::nullopt;
            if (owner && *owner != ::geteuid()) {
                problem_ = QStringLiteral("the lock file %1 is held by a process of another user (%2, process %3), "
                                          "not by a Quenby of this user's")
                               .arg(lock_path(), user_name_of(*owner))
                               .arg(*holder);
                return Lock::foreign;
            }
            return Lock::held_elsewhere;
        }
        ::close(fd);
        return unusable(QStringLiteral("the lock file %1: %2").arg(lock_path(), error_text(error)));
    }
    ::close(folder);
    lock_fd_ = fd;
    problem_.clear();
    clear_left_behind();
    return Lock::taken;
}

SingleInstance::Lock SingleInstance::take_link_lock(int folder, int flock_error) {
    const std::optional<unsigned long long> start = start_time_of(::getpid());
    const std::string own = link_lock_text(LinkLockOwner{host_name(), ::getpid(), start.value_or(0)});
    const QString no_flock = QStringLiteral("the file system of %1 locks no file (%2)").arg(data_folder_, error_text(flock_error));
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::symlinkat(own.c_str(), folder, kLinkLockName) == 0) {
            link_lock_ = QByteArray::fromStdString(own);
            problem_.clear();
            return Lock::taken;
        }
        const int error = errno;
        if (error != EEXIST) {
            // No link either: the start goes on, saying that a second phone cannot be prevented.
            unguarded_ = true;
            problem_ = QStringLiteral("%1 and takes no link (%2)").arg(no_flock, error_text(error));
            return Lock::unguarded;
        }
        char target[256];
        const ssize_t n = ::readlinkat(folder, kLinkLockName, target, sizeof target);
        if (n < 0) {
            if (errno == ENOENT) continue;  // gone meanwhile: try again
            problem_ = QStringLiteral("%1, and its lock %2: %3").arg(no_flock, link_lock_path(), error_text(errno));
            return Lock::unusable;
        }
        const std::string text(target, std::size_t(n));
        const std::optional<LinkLockOwner> owner = parse_link_lock(text);
        struct stat status {};
        const bool is_link = ::fstatat(folder, kLinkLockName, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
        if (!is_link || status.st_uid != ::geteuid()) {
            problem_ = QStringLiteral("%1, and its lock %2 is not a link of this user's own").arg(no_flock, link_lock_path());
            return Lock::unusable;
        }
        if (owner && link_owner_alive(*owner)) {
            if (owner->host != host_name()) {
                elsewhere_ = QStringLiteral("its lock %1 names a process on the host %2").arg(link_lock_path(),
                                                                                            QString::fromStdString(owner->host));
            }
            return Lock::held_elsewhere;
        }
        // Left by a process that is gone (or not a lock of this form): set aside under a name of
        // this process's and removed only when it is still that link, so that a link another
        // start has just made is never removed.
        const std::string aside = std::string(kLinkLockName) + ".stale-" + std::to_string(::getpid());
        if (::renameat(folder, kLinkLockName, folder, aside.c_str()) != 0) continue;
        const ssize_t m = ::readlinkat(folder, aside.c_str(), target, sizeof target);
        if (m >= 0 && std::string(target, std::size_t(m)) == text) {
            ::unlinkat(folder, aside.c_str(), 0);
        } else if (m >= 0) {
            // Another start's fresh link: put back where it was, unless it was made again.
            (void)::renameat2(folder, aside.c_str(), folder, kLinkLockName, RENAME_NOREPLACE);
            ::unlinkat(folder, aside.c_str(), 0);
        }
    }
    return Lock::held_elsewhere;
}

// An instance that died left its socket's folder and the file naming it: both go.
void SingleInstance::clear_left_behind() {
    if (const auto left = read_socket_path_file(socket_path_file()); left && !left->path.isEmpty()) {
        remove_socket_folder(socket_folder_of(left->path));
    }
    ::unlink(QFile::encodeName(socket_path_file()).constData());
}

bool SingleInstance::make_socket_folder() {
    QStringList refused;
    for (const QString& parent : socket_parents_) {
        QByteArray name = QFile::encodeName(parent + QLatin1Char('/') + QLatin1String(kSocketFolderTemplate));
        // mkdtemp makes a new folder of mode 0700 under a name nobody could guess, never one
        // that is there already.
        if (!::mkdtemp(name.data())) {
            refused << parent + QStringLiteral(": ") + error_text(errno);
            continue;
        }
        const QString folder = QFile::decodeName(name);
        if (!is_private_folder(folder)) {
            ::rmdir(name.constData());
            refused << folder + QStringLiteral(": not a folder of this user's alone");
            continue;
        }
        socket_folder_ = folder;
        socket_path_ = folder + QLatin1Char('/') + QLatin1String(kSocketName);
        return true;
    }
    problem_ = refused.isEmpty() ? QStringLiteral("no folder for its socket")
                                 : QStringLiteral("no folder for its socket (%1)").arg(refused.join(QStringLiteral("; ")));
    return false;
}

bool SingleInstance::write_socket_path_file(const QByteArray& content) {
    // Written whole beside it and renamed into place: a start reads the old file or the new one.
    const QString file = socket_path_file();
    const QByteArray temporary = QFile::encodeName(data_folder_ + QStringLiteral("/.%1.tmp-%2")
                                                                      .arg(QLatin1String(kSocketPathFileName))
                                                                      .arg(::getpid()));
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    int error = fd < 0 ? errno : write_all(fd, std::string_view(content.constData(), std::size_t(content.size())));
    if (fd >= 0 && ::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && ::rename(temporary.constData(), QFile::encodeName(file).constData()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.constData());
        problem_ = QStringLiteral("the file %1: %2").arg(file, error_text(error));
        return false;
    }
    wrote_socket_path_file_ = true;
    return true;
}

QByteArray SingleInstance::encode(const QStringList& arguments, const QString& working_directory) {
    QJsonObject object;
    object.insert(QStringLiteral("args"), QJsonArray::fromStringList(arguments));
    object.insert(QStringLiteral("cwd"), working_directory);
    const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QByteArray message(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), message.data());
    return message + body;
}

bool SingleInstance::decode(const QByteArray& message, QStringList& arguments, QString& working_directory) {
    if (message.size() < 4) return false;
    const quint32 length = qFromBigEndian<quint32>(message.constData());
    if (length > static_cast<quint32>(kMaxHandOverBytes) || message.size() != static_cast<qsizetype>(length) + 4) {
        return false;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(message.mid(4), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonObject object = document.object();
    const QJsonValue args = object.value(QStringLiteral("args"));
    const QJsonValue cwd = object.value(QStringLiteral("cwd"));
    if (!args.isArray() || !cwd.isString()) return false;
    arguments.clear();
    for (const QJsonValue& value : args.toArray()) {
        if (!value.isString()) return false;
        arguments << value.toString();
    }
    working_directory = cwd.toString();
    return true;
}

SingleInstance::HandOver SingleInstance::hand_over(const QStringList& arguments, const QString& working_directory) {
    problem_.clear();
    const std::optional<SocketPathFile> named = read_socket_path_file(socket_path_file());
    if (!named) {
        // Not named yet (an instance still starting), or the file is not of the form an
        // instance writes.
        problem_ = QFileInfo::exists(socket_path_file()) || QFileInfo(socket_path_file()).isSymLink()
                       ? QStringLiteral("the file %1 does not name its socket").arg(socket_path_file())
                       : QStringLiteral("it has not named its socket in %1").arg(socket_path_file());
        return HandOver::no_instance;
    }
    if (named->path.isEmpty()) {
        problem_ = QStringLiteral("the running one takes no hand-over: ") + named->reason;
        return HandOver::no_instance;
    }
    // Only a socket of the user's own, in a folder nobody else can enter, is connected to.
    const QString path = named->path;
    const QString folder = path.left(path.lastIndexOf(QLatin1Char('/')));
    struct stat status {};
    if (QFile::encodeName(path).size() > kMaxSocketPathBytes || !is_private_folder(folder)) {
        problem_ = QStringLiteral("the socket it names, %1, is not in a folder of this user's alone").arg(path);
        return HandOver::no_instance;
    }
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        problem_ = QStringLiteral("the socket it names, %1: %2").arg(path, error_text(errno));
        return HandOver::no_instance;
    }
    if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) {
        problem_ = QStringLiteral("what it names, %1, is not a socket of this user's own").arg(path);
        return HandOver::no_instance;
    }
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        QString why;
        switch (socket.error()) {
            case QLocalSocket::ConnectionRefusedError:
                why = error_text(ECONNREFUSED);
                break;
            case QLocalSocket::ServerNotFoundError:
                why = error_text(ENOENT);
                break;
            case QLocalSocket::SocketTimeoutError:
                why = QStringLiteral("no connection within %1 s").arg(kConnectTimeoutMs / 1000);
                break;
            default:
                why = socket.errorString();
                break;
        }
        problem_ = QStringLiteral("nothing listens at the socket it names, %1 (%2)").arg(path, why);
        return HandOver::no_instance;
    }
    // The arguments (a dial link, the working folder) are the user's own business.
    if (!same_user(socket)) {
        problem_ = QStringLiteral("what listens at %1 runs as another user").arg(path);
        return HandOver::foreign;
    }
    QByteArray message = encode(arguments, working_directory);
    if (message.size() - 4 > kMaxHandOverBytes) {
        // Too long to hand over whole: the running instance still comes forward.
        message = encode(QStringList{arguments.value(0)}, working_directory);
    }
    // From here on an instance is there. A live one answers once it took the message; one that
    // is ending says so, or hangs up without a word when it ends before reading the message.
    // Anything else is an instance that did not answer.
    const auto hung_up = [&socket] {
        return socket.state() != QLocalSocket::ConnectedState || socket.error() == QLocalSocket::PeerClosedError;
    };
    const auto silent = [&] {
        if (!hung_up()) return HandOver::unreachable;
        problem_ = QStringLiteral("it is ending and has not yet ended");
        return HandOver::exiting;
    };
    socket.write(message);
    if (!socket.waitForBytesWritten(kConnectTimeoutMs)) return silent();
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(kAnswerTimeoutMs)) return silent();
    }
    const QByteArray answer = socket.read(1);
    if (answer == QByteArray(1, kAccepted)) return HandOver::handed;
    if (answer == QByteArray(1, kTryAgain)) {
        problem_ = QStringLiteral("it is ending and has not yet ended");
        return HandOver::exiting;
    }
    return HandOver::unreachable;
}

SingleInstance::Start SingleInstance::claim(const QStringList& arguments, const QString& working_directory,
                                            int wait_ms) {
    const QDeadlineTimer deadline(wait_ms);
    for (;;) {
        switch (take_lock()) {
            case Lock::taken:
                return Start::instance;
            case Lock::unusable:
            case Lock::foreign:
                return Start::no_lock;
            case Lock::unguarded:
                return Start::unguarded;
            case Lock::held_elsewhere:
                break;
        }
        if (const auto settled = settled_by(hand_over(arguments, working_directory))) return *settled;
        // Another process holds the lock and does not take hand-overs (yet): an instance on its
        // way out, one that has not begun to listen, or one without a socket.
        if (deadline.hasExpired()) {
            // A phone on another host (a home shared between machines) is what holds it.
            if (!elsewhere_.isEmpty()) problem_ = problem_.isEmpty() ? elsewhere_ : elsewhere_ + QStringLiteral("; ") + problem_;
            return Start::unreachable;
        }
        QThread::msleep(kPollMs);
    }
}

SingleInstance::Start SingleInstance::serve(Callback callback) {
    callback_ = std::move(callback);
    if (lock_fd_ < 0 && link_lock_.isEmpty() && !unguarded_) {
        problem_ = QStringLiteral("the lock is not held");
        return Start::no_listen;
    }
    if (!make_socket_folder()) {
        // Later starts read why, and end rather than wait for an answer that never comes.
        const QString why = problem_;
        (void)write_socket_path_file("none: " + why.toUtf8() + "\n");
        problem_ = why;
        return Start::no_listen;
    }
    server_ = new QLocalServer(this);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    // The folder is the user's alone, so the socket needs no mode of its own.
    if (!server_->listen(socket_path_)) {
        const QString why = QStringLiteral("could not listen at %1: %2").arg(socket_path_, server_->errorString());
        remove_socket();
        (void)write_socket_path_file("none: " + why.toUtf8() + "\n");
        problem_ = why;
        return Start::no_listen;
    }
    if (!write_socket_path_file(QFile::encodeName(socket_path_) + "\n")) {
        remove_socket();
        return Start::no_listen;
    }
    return Start::instance;
}

void SingleInstance::remove_socket() {
    if (server_) server_->close();
    remove_socket_folder(socket_folder_);
    socket_folder_.clear();
    socket_path_.clear();
}

void SingleInstance::stop() {
    if (stopped_) return;
    stopped_ = true;
    // A later start finds no socket named, or nobody there, and waits for the lock. Connections
    // not yet taken are cut off, which their starts read as "ending" too.
    if (wrote_socket_path_file_) ::unlink(QFile::encodeName(socket_path_file()).constData());
    remove_socket();
    const QList<QLocalSocket*> reading = incoming_.keys();
    incoming_.clear();
    for (QLocalSocket* socket : reading) answer_start(socket, kTryAgain);
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // Only this user's starts are heard (the socket's mode already keeps others out).
        if (!same_user(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        incoming_.insert(socket, QByteArray());
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            incoming_.remove(socket);
            socket->deleteLater();
        });
        // A client that never finishes its message is cut off.
        QTimer::singleShot(kReadTimeoutMs, socket, [socket] { socket->abort(); });
        read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket) {
    auto it = incoming_.find(socket);
    if (it == incoming_.end()) return;
    it.value() += socket->readAll();
    QByteArray& buffer = it.value();
    if (buffer.size() < 4) return;
    const quint32 length = qFromBigEndian<quint32>(buffer.constData());
    if (length > static_cast<quint32>(kMaxHandOverBytes) || buffer.size() > static_cast<qsizetype>(length) + 4) {
        incoming_.erase(it);
        socket->abort();
        return;
    }
    if (buffer.size() < static_cast<qsizetype>(length) + 4) return;
    QStringList arguments;
    QString working_directory;
    const bool valid = decode(buffer, arguments, working_directory);
    incoming_.erase(it);
    if (!valid) {
        socket->abort();
        return;
    }
    if (stopped_) {
        // Too late for this process: the start waits for it to end and becomes the instance.
        answer_start(socket, kTryAgain);
        return;
    }
    answer_start(socket, kAccepted);
    if (callback_) callback_(arguments, working_directory);
}

}  // namespace quenby::desktop
