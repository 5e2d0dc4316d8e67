#include "lib/desktop/single_instance.h"

#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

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
SingleInstance::~SingleInstance() { stop(); }

QString SingleInstance::lock_path() const { return data_folder_ + QLatin1Char('/') + QLatin1String(kLockFileName); }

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

SingleInstance::Lock SingleInstance::take_lock() {
    if (lock_fd_ >= 0) return Lock::taken;
    const auto unusable = [this](const QString& problem) {
        problem_ = problem;
        return Lock::unusable;
    };
    if (data_folder_.isEmpty()) return unusable(QStringLiteral("there is no data folder"));
    // The data folder is the user's own: whoever else could write in it could replace the lock.
    const int folder = ::open(QFile::encodeName(data_folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return unusable(QStringLiteral("the data folder %1: %2").arg(data_folder_, error_text(errno)));
    struct stat status {};
    if (::fstat(folder, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
        ::close(folder);
        return unusable(QStringLiteral("the data folder %1 is not this user's own, or others can write in it")
                            .arg(data_folder_));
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
    ::close(folder);
    if (fd < 0) return unusable(QStringLiteral("the lock file %1: %2").arg(lock_path(), error_text(error)));
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(fd);
        return unusable(QStringLiteral("the lock file %1 is not a regular file of this user's own").arg(lock_path()));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Lock::held_elsewhere;
        return unusable(QStringLiteral("the lock file %1: %2").arg(lock_path(), error_text(error)));
    }
    lock_fd_ = fd;
    problem_.clear();
    // An instance that died left its socket's folder and the file naming it: both go.
    if (const auto left = read_socket_path_file(socket_path_file()); left && !left->path.isEmpty()) {
        remove_socket_folder(socket_folder_of(left->path));
    }
    ::unlink(QFile::encodeName(socket_path_file()).constData());
    return Lock::taken;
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
    if (!named) return HandOver::no_instance;
    if (named->path.isEmpty()) {
        problem_ = QStringLiteral("the running one takes no hand-over: ") + named->reason;
        return HandOver::no_instance;
    }
    // Only a socket of the user's own, in a folder nobody else can enter, is connected to.
    const QString path = named->path;
    const QString folder = path.left(path.lastIndexOf(QLatin1Char('/')));
    struct stat status {};
    if (QFile::encodeName(path).size() > kMaxSocketPathBytes || !is_private_folder(folder) ||
        ::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return HandOver::no_instance;
    }
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return HandOver::no_instance;
    // The arguments (a dial link, the working folder) are the user's own business.
    if (!same_user(socket)) return HandOver::foreign;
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
    socket.write(message);
    if (!socket.waitForBytesWritten(kConnectTimeoutMs)) return hung_up() ? HandOver::exiting : HandOver::unreachable;
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(kAnswerTimeoutMs)) return hung_up() ? HandOver::exiting : HandOver::unreachable;
    }
    const QByteArray answer = socket.read(1);
    if (answer == QByteArray(1, kAccepted)) return HandOver::handed;
    return answer == QByteArray(1, kTryAgain) ? HandOver::exiting : HandOver::unreachable;
}

SingleInstance::Start SingleInstance::claim(const QStringList& arguments, const QString& working_directory,
                                            int wait_ms) {
    const QDeadlineTimer deadline(wait_ms);
    for (;;) {
        switch (take_lock()) {
            case Lock::taken:
                return Start::instance;
            case Lock::unusable:
                return Start::no_lock;
            case Lock::held_elsewhere:
                break;
        }
        if (const auto settled = settled_by(hand_over(arguments, working_directory))) return *settled;
        // Another process holds the lock and does not take hand-overs (yet): an instance on its
        // way out, one that has not begun to listen, or one without a socket.
        if (deadline.hasExpired()) return Start::unreachable;
        QThread::msleep(kPollMs);
    }
}

SingleInstance::Start SingleInstance::serve(Callback callback) {
    callback_ = std::move(callback);
    if (lock_fd_ < 0) {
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
