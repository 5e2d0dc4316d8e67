// One running Quenby per user: the first start listens on a local socket in the user's
// private runtime folder; a later start hands its arguments and working directory to it and
// ends.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace quenby::desktop {

// The largest hand-over accepted; a longer one is dropped.
inline constexpr qsizetype kMaxHandOverBytes = 64 * 1024;

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const QStringList& arguments, const QString& working_directory)>;

    explicit SingleInstance(QString socket_path, QObject* parent = nullptr);

    // The socket in the user's runtime folder, named after the application identifier.
    static QString default_socket_path();

    // What became of a hand-over.
    enum class HandOver {
        no_instance,  // nothing listens at the socket (none, or one left by an instance that died)
        handed,       // the running instance took the arguments; the caller then ends
        unreachable,  // something listens there but did not take them in time
    };

    HandOver hand_over(const QStringList& arguments, const QString& working_directory);

    // Becomes the running instance; a socket left by an instance that died is replaced. False
    // when another instance listens there (it started at the same time).
    bool listen(Callback callback);

    // The hand-over's bytes, and back.
    static QByteArray encode(const QStringList& arguments, const QString& working_directory);
    static bool decode(const QByteArray& message, QStringList& arguments, QString& working_directory);

private:
    void accept();
    void read(QLocalSocket* socket);

    QString path_;
    QLocalServer* server_ = nullptr;
    Callback callback_;
    QHash<QLocalSocket*, QByteArray> incoming_;
};

}  // namespace quenby::desktop
