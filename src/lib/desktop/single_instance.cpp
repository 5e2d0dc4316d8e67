#include "lib/desktop/single_instance.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>

#include "app_config.h"

namespace quenby::desktop {

namespace {
constexpr int kConnectTimeoutMs = 2000;
constexpr int kAnswerTimeoutMs = 10000;
constexpr int kReadTimeoutMs = 5000;
constexpr char kAccepted = '\x01';
}  // namespace

SingleInstance::SingleInstance(QString socket_path, QObject* parent) : QObject(parent), path_(std::move(socket_path)) {}

QString SingleInstance::default_socket_path() {
    // XDG_RUNTIME_DIR (or Qt's private fallback), a folder only the user can enter.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::tempPath();
    return folder + QLatin1Char('/') + QLatin1String(config::kAppIdentifier) + QStringLiteral(".sock");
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
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return HandOver::no_instance;
    QByteArray message = encode(arguments, working_directory);
    if (message.size() - 4 > kMaxHandOverBytes) {
        // Too long to hand over whole: the running instance still comes forward.
        message = encode(QStringList{arguments.value(0)}, working_directory);
    }
    // From here on an instance is there: whatever goes wrong, it is one that did not answer.
    socket.write(message);
    if (!socket.waitForBytesWritten(kConnectTimeoutMs)) return HandOver::unreachable;
    // The running instance answers once it took the message.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(kAnswerTimeoutMs)) return HandOver::unreachable;
    }
    return socket.read(1) == QByteArray(1, kAccepted) ? HandOver::handed : HandOver::unreachable;
}

bool SingleInstance::listen(Callback callback) {
    callback_ = std::move(callback);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    // Qt puts a new socket in place of whatever file is at the path, so look first: when an
    // instance answers there, one started meanwhile and keeps it. Otherwise a file there was
    // left by an instance that died.
    {
        QLocalSocket probe;
        probe.connectToServer(path_);
        if (probe.waitForConnected(kConnectTimeoutMs)) return false;
    }
    QLocalServer::removeServer(path_);
    return server_->listen(path_);
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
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
    socket->write(QByteArray(1, kAccepted));
    socket->flush();
    socket->disconnectFromServer();
    if (callback_) callback_(arguments, working_directory);
}

}  // namespace quenby::desktop
