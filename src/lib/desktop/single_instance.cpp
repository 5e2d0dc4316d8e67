#include "lib/desktop/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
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

#include "app_config.h"

namespace quenby::desktop {

namespace {
constexpr int kConnectTimeoutMs = 2000;
constexpr int kAnswerTimeoutMs = 10000;
constexpr int kReadTimeoutMs = 5000;
constexpr int kPollMs = 100;
constexpr char kAccepted = '\x01';
// Sent by an instance that is ending: the start waits for it to end and tries again.
constexpr char kTryAgain = '\x02';

QString own_name(const char* suffix) {
    return QLatin1String(config::kAppIdentifier) + QLatin1String(suffix);
}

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

SingleInstance::SingleInstance(QString socket_path, QString lock_path, QObject* parent)
    : QObject(parent), path_(std::move(socket_path)), lock_path_(std::move(lock_path)) {
    if (lock_path_.isEmpty() && !path_.isEmpty()) {
        lock_path_ = path_.endsWith(QStringLiteral(".sock")) ? path_.chopped(5) + QStringLiteral(".lock")
                                                             : path_ + QStringLiteral(".lock");
    }
}

// The lock file stays open on purpose: the lock goes only when the process ends, so a start
// waits for every part of an ending instance, its SIP socket included.
SingleInstance::~SingleInstance() = default;

QString SingleInstance::socket_path_for(const QString& runtime_folder, const QString& private_folder) {
    const QString own = runtime_folder + QLatin1Char('/') + own_name(".sock");
    if (QFile::encodeName(own).size() <= kMaxSocketPathBytes) return own;
    // Too long for a socket address: a short name, one for each runtime folder, as before.
    const QByteArray digest = QCryptographicHash::hash(runtime_folder.toUtf8(), QCryptographicHash::Sha256);
    return private_folder + QLatin1Char('/') + QString::fromLatin1(digest.left(8).toHex()) + QStringLiteral(".sock");
}

SingleInstance::Places SingleInstance::places_for(const QString& runtime_folder, const QString& private_folder) {
    Places places;
    // No shared names: without a runtime folder of the user's own, everything goes to the
    // private folder; a place that no private folder can hold stays empty.
    QString folder = runtime_folder;
    if (folder.isEmpty() || !make_private_folder(folder)) {
        folder = private_folder;
        if (!make_private_folder(folder)) {
            places.refused = folder;
            return places;
        }
    }
    places.lock = folder + QLatin1Char('/') + own_name(".lock");
    const QString socket = socket_path_for(folder, private_folder);
    if (socket.startsWith(private_folder + QLatin1Char('/')) && !make_private_folder(private_folder)) {
        places.refused = private_folder;
    } else {
        places.socket = socket;
    }
    return places;
}

QString SingleInstance::private_folder() { return QStringLiteral("/tmp/quenby-%1").arg(::getuid()); }

SingleInstance::Places SingleInstance::default_places() {
    return places_for(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), private_folder());
}

QString SingleInstance::default_socket_path() { return default_places().socket; }

QString SingleInstance::default_lock_path() { return default_places().lock; }

bool SingleInstance::make_private_folder(const QString& folder) {
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) return false;
    // Opened without following a link, so the checks and the mode apply to the folder itself.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    bool ok = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
    if (ok && (status.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

SingleInstance::Lock SingleInstance::take_lock() {
    if (lock_fd_ >= 0) return Lock::taken;
    const auto unusable = [this](const QString& problem) {
        lock_problem_ = problem;
        return Lock::unusable;
    };
    if (lock_path_.isEmpty()) return unusable(QStringLiteral("no private folder of this user can hold it"));
    // Not handed to the processes this one starts (the web engine's, an installer): the lock
    // is this process's alone. A link is never followed, and what is opened must be the user's
    // own file: a lock another process could share or replace guards nothing.
    const int fd = ::open(QFile::encodeName(lock_path_).constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return unusable(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(fd);
        return unusable(QStringLiteral("not a regular file of this user's own"));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Lock::held_elsewhere;
        return unusable(QString::fromLocal8Bit(std::strerror(error)));
    }
    lock_fd_ = fd;
    return Lock::taken;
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
    if (path_.isEmpty()) return HandOver::no_instance;
    QLocalSocket socket;
    socket.connectToServer(path_);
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
        if (const auto settled = settled_by(hand_over(arguments, working_directory))) return *settled;
        switch (take_lock()) {
            case Lock::taken:
                return Start::instance;
            case Lock::unusable:
                return Start::no_lock;
            case Lock::held_elsewhere:
                break;
        }
        // Another process holds the lock and does not take hand-overs (yet): an instance on its
        // way out, one that has not begun to listen, or one without a socket.
        if (deadline.hasExpired()) return Start::unreachable;
        QThread::msleep(kPollMs);
    }
}

SingleInstance::Start SingleInstance::serve(const QStringList& arguments, const QString& working_directory,
                                            Callback callback, int wait_ms) {
    callback_ = std::move(callback);
    const QDeadlineTimer deadline(wait_ms);
    for (;;) {
        switch (try_listen()) {
            case Listening::listening:
                return Start::instance;
            case Listening::failed:
                return Start::no_listen;
            case Listening::taken:
                break;
        }
        if (const auto settled = settled_by(hand_over(arguments, working_directory))) return *settled;
        if (deadline.hasExpired()) return Start::unreachable;
        QThread::msleep(kPollMs);
    }
}

bool SingleInstance::listen(Callback callback) {
    callback_ = std::move(callback);
    return try_listen() == Listening::listening;
}

SingleInstance::Listening SingleInstance::try_listen() {
    if (path_.isEmpty()) return Listening::failed;
    if (!server_) {
        server_ = new QLocalServer(this);
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    }
    // Qt puts a new socket in place of whatever file is at the path, so look first: when an
    // instance of this user answers there, one started meanwhile and keeps it. Otherwise a file
    // there was left by an instance that died, or is another user's, and is replaced.
    {
        QLocalSocket probe;
        probe.connectToServer(path_);
        if (probe.waitForConnected(kConnectTimeoutMs) && same_user(probe)) return Listening::taken;
    }
    QLocalServer::removeServer(path_);
    return server_->listen(path_) ? Listening::listening : Listening::failed;
}

void SingleInstance::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Closing removes the socket's file: a later start finds nobody there and waits for the lock.
    // Connections not yet taken are cut off, which their starts read as "ending" too.
    if (server_) server_->close();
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
