// One running Quenby per user: the first start holds a lock file for the life of its process
// and listens on a local socket in a folder only the user can enter; a later start hands its
// arguments and working directory to it and ends. A start that meets an instance on its way
// out waits for that process to end and then becomes the instance. Nothing is ever handed to,
// or taken from, a process of another user.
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
// The longest path the toolkit takes for a local socket, to listen and to connect: sun_path's
// 108 bytes less the terminating zero and the byte Qt keeps for an abstract name's leading zero.
inline constexpr qsizetype kMaxSocketPathBytes = 106;
// How long a start waits for an instance that is ending, or still starting, to settle.
inline constexpr int kSettleWaitMs = 15000;

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const QStringList& arguments, const QString& working_directory)>;

    // `lock_path` empty: the socket's path with ".lock" in place of ".sock". An empty path: no
    // place for it (nothing is connected to or listened at, no lock is taken).
    explicit SingleInstance(QString socket_path, QString lock_path = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Where the socket and the lock file go; a path is empty when no private folder of the user
    // can hold it, and `refused` then names the folder that was not the user's own.
    struct Places {
        QString socket;
        QString lock;
        QString refused;
    };
    // Both in the user's runtime folder (XDG_RUNTIME_DIR or Qt's private fallback) when it is a
    // private folder of the user's; the socket goes to `private_folder` when its path there would
    // not fit a socket address, and both go there when the toolkit names no runtime folder (or
    // one that is not private). Each folder is made on the way, or checked.
    static Places places_for(const QString& runtime_folder, const QString& private_folder);
    // The places for this user: `places_for` the toolkit's runtime folder and `private_folder()`.
    static Places default_places();
    static QString default_socket_path();
    static QString default_lock_path();
    // The user's own folder for short socket names, and for everything when there is no runtime
    // folder: "/tmp/quenby-<uid>".
    static QString private_folder();
    // The socket for a runtime folder: "<folder>/org.quenby.softphone.sock" when that fits in a
    // socket address, else a short name made from the folder's path in `private_folder`.
    static QString socket_path_for(const QString& runtime_folder, const QString& private_folder);
    // Makes `folder` (mode 0700) or checks the one that is there: a real folder, not a link,
    // owned by the user, entered by nobody else (its mode is narrowed to 0700 when it is wider).
    static bool make_private_folder(const QString& folder);

    // Why the lock file could not be used, once `take_lock` said so.
    const QString& lock_problem() const { return lock_problem_; }

    // What became of a hand-over.
    enum class HandOver {
        no_instance,  // nothing listens at the socket (none, or one left by an instance that died)
        handed,       // the running instance took the arguments; the caller then ends
        unreachable,  // something listens there but did not take them in time
        exiting,      // the instance there is ending: it said so, or hung up without a word
        foreign,      // what listens there runs as another user: nothing was sent to it
    };

    HandOver hand_over(const QStringList& arguments, const QString& working_directory);

    enum class Lock {
        taken,           // this process holds it for the rest of its life
        held_elsewhere,  // another process holds it
        unusable,        // no lock path, or the file cannot be opened or is not a regular file of
                         // the user's own: nobody can tell whether an instance runs
    };
    // Takes the lock file (never through a link) for the rest of the process's life.
    Lock take_lock();

    // How a start settles.
    enum class Start {
        instance,     // this start is the instance (the lock is held; listening after `serve`)
        handed,       // handed over: this start ends
        unreachable,  // a live instance did not answer, or there is no socket to reach it: this start ends
        no_listen,    // the instance, but no socket could be made: no later start reaches it
        no_lock,      // the lock file cannot be used: this start ends rather than risk a second phone
    };

    // Before anything else: hands over to a live instance, or takes the lock. While another
    // process holds the lock without answering at the socket (ending, or still starting) it
    // tries again until `wait_ms` have passed, then counts as unreachable.
    Start claim(const QStringList& arguments, const QString& working_directory, int wait_ms = kSettleWaitMs);
    // Once the lock is held: listens. An instance that still answers at the socket (one that
    // holds no lock) gets the arguments instead, the same way.
    Start serve(const QStringList& arguments, const QString& working_directory, Callback callback,
                int wait_ms = kSettleWaitMs);

    // Becomes the running instance; a socket left by an instance that died, or one of another
    // user's, is replaced. False when another instance listens there (it started at the same
    // time) or no socket can be made.
    bool listen(Callback callback);

    // The hand-over's bytes, and back.
    static QByteArray encode(const QStringList& arguments, const QString& working_directory);
    static bool decode(const QByteArray& message, QStringList& arguments, QString& working_directory);

public Q_SLOTS:
    // The application is ending: the socket goes at once, and a start whose message is still
    // being read is told to try again, so that it waits for this process to end.
    void stop();

private:
    enum class Listening { listening, taken, failed };
    Listening try_listen();
    void accept();
    void read(QLocalSocket* socket);

    QString path_;
    QString lock_path_;
    QString lock_problem_;
    int lock_fd_ = -1;
    bool stopped_ = false;
    QLocalServer* server_ = nullptr;
    Callback callback_;
    QHash<QLocalSocket*, QByteArray> incoming_;
};

}  // namespace quenby::desktop
