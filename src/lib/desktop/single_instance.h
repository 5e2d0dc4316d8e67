// One running Quenby per data folder: the first start holds a lock file in the data folder for
// the life of its process, listens on a local socket in a fresh folder of its own (made with an
// unguessable name, closed to everyone else) and keeps the socket's path in the data folder; a
// later start of the same data folder that finds the lock held follows that path, hands its
// arguments and working directory over and ends. A start that meets an instance on its way out
// waits for that process to end and then becomes the instance. Nothing is ever handed to, or
// taken from, a process of another user, and no name in a folder other users can write in is
// fixed in advance, so nobody can take it first.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The files of the single instance in the data folder: the lock, and the path of the running
// instance's socket (or, when it has none, why).
inline constexpr char kLockFileName[] = "instance.lock";
inline constexpr char kSocketPathFileName[] = "instance.socket-path";
// Where the file system locks no file (flock fails with ENOSYS, ENOLCK or EOPNOTSUPP, as on some
// FUSE and cluster file systems), the lock is this link instead: it names the host and the
// process that holds it ("<host>-<pid>-<start time>"), made by the instance and removed when it
// ends. One that names a process of this host that is gone is stale and is taken over.
inline constexpr char kLinkLockName[] = "instance.lock-link";

// An account of the user database, as far as a group's owners go.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Whether a group belongs to the user `uid` alone (a user-private group, as Debian and Ubuntu give
// every user): every account whose primary group it is is the user's, every member it lists is
// the user, and the user has it (as primary group or as a listed member); a group nobody has is
// nobody's. `accounts`: every account of the user database; `members`: the group's listed members.
bool group_is_users_alone(gid_t gid, const std::vector<std::string>& members, const std::vector<Account>& accounts,
                          uid_t uid);
// The same from the system's user and group databases; false when the group is unknown.
bool group_is_users_alone(gid_t gid, uid_t uid);

// The process that holds a lock (flock or POSIX, granted, not waiting) on the file `device` and
// `inode`, from the text of /proc/locks; none when no such line names a process.
std::optional<pid_t> lock_holder(std::string_view proc_locks, dev_t device, ino_t inode);

// What the link lock names.
struct LinkLockOwner {
    std::string host;
    pid_t pid = 0;
    unsigned long long start_time = 0;  // the process's start, in clock ticks since boot
};
std::string link_lock_text(const LinkLockOwner& owner);
std::optional<LinkLockOwner> parse_link_lock(std::string_view text);
// The socket's own folder, "quenby-" and six random characters, and the socket in it.
inline constexpr char kSocketFolderTemplate[] = "quenby-XXXXXX";
inline constexpr char kSocketName[] = "socket";

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const QStringList& arguments, const QString& working_directory)>;

    // `data_folder`: where the lock and the socket's path live (an empty one can hold neither).
    // `socket_parents`: the folders the socket's own folder may be made in, best first.
    explicit SingleInstance(QString data_folder, QStringList socket_parents = default_socket_parents(),
                            QObject* parent = nullptr);
    // The socket's folder and the file naming it go when the instance ends; the lock stays held
    // until the process itself ends.
    ~SingleInstance() override;

    // Where the socket's folder may be made, best first: the runtime folder when it is absolute,
    // a private folder of the user's (a real folder, not a link, owned by the user, closed to
    // everyone else) and short enough for the socket's path to fit a socket address; then the
    // temporary folder, `temporary` when it is absolute and short enough, and /tmp.
    static QStringList socket_parents(const QString& runtime_folder, const QString& temporary_folder);
    // From the environment: XDG_RUNTIME_DIR and TMPDIR.
    static QStringList default_socket_parents();
    // Whether `folder` is a real folder (not a link), owned by the user, entered by nobody else.
    static bool is_private_folder(const QString& folder);
    // Whether a socket in a new folder below `parent` fits a socket address.
    static bool socket_fits(const QString& parent);

    // Why the last step failed (the lock file, the socket's folder), or why the running instance
    // takes no hand-over; empty when there is nothing to say.
    const QString& problem() const { return problem_; }
    // Where this instance listens; empty when it does not.
    QString socket_path() const { return socket_path_; }
    QString lock_path() const;
    QString link_lock_path() const;
    QString socket_path_file() const;

    // What became of a hand-over.
    enum class HandOver {
        no_instance,  // nobody to hand over to: no socket named, or nothing listens at it
        handed,       // the running instance took the arguments; the caller then ends
        unreachable,  // something listens there but did not take them in time
        exiting,      // the instance there is ending: it said so, or hung up without a word
        foreign,      // what listens there runs as another user: nothing was sent to it
    };

    // Follows the socket's path kept in the data folder, when it leads into a private folder of
    // the user's, and hands the arguments over.
    HandOver hand_over(const QStringList& arguments, const QString& working_directory);

    enum class Lock {
        taken,           // this process holds it for the rest of its life
        held_elsewhere,  // another process holds it
        unusable,        // the data folder or the lock file cannot be used (see `problem`):
                         // nobody can tell whether an instance runs
        foreign,         // a process of another user holds the lock file's lock (see `problem`):
                         // no phone of this user's holds it, yet none can be kept to one
        unguarded,       // neither a lock nor a link can be made there (see `problem`): this
                         // start goes on, but a second start cannot be kept from being a phone
    };
    // Takes the lock file (never through a link) for the rest of the process's life. Taken, the
    // socket's folder an instance that died left behind is removed.
    Lock take_lock();

    // How a start settles.
    enum class Start {
        instance,     // this start is the instance (the lock is held; listening after `serve`)
        handed,       // handed over: this start ends
        unreachable,  // a live instance did not answer, or takes no hand-over: this start ends
        no_listen,    // the instance, but no socket could be made: no later start reaches it
        no_lock,      // the lock file cannot be used: this start ends rather than risk a second phone
        unguarded,    // the instance, though a second start cannot be kept from being one too
    };

    // Before anything else: takes the lock, or hands over to the instance that holds it. While
    // the instance does not take hand-overs (ending, or still starting) it tries again until
    // `wait_ms` have passed, then counts as unreachable.
    Start claim(const QStringList& arguments, const QString& working_directory, int wait_ms = kSettleWaitMs);
    // Once the lock is held: makes the socket's folder, listens, and writes where. `instance`, or
    // `no_listen` (the file then says why, for later starts).
    Start serve(Callback callback);

    // The hand-over's bytes, and back.
    static QByteArray encode(const QStringList& arguments, const QString& working_directory);
    static bool decode(const QByteArray& message, QStringList& arguments, QString& working_directory);

public Q_SLOTS:
    // The application is ending: the socket, its folder and the file naming it go at once, and
    // a start whose message is still being read is told to try again, so that it waits for this
    // process to end.
    void stop();

private:
    Lock take_link_lock(int folder, int flock_error);
    void clear_left_behind();
    bool make_socket_folder();
    bool write_socket_path_file(const QByteArray& content);
    void remove_socket();
    void accept();
    void read(QLocalSocket* socket);

    QString data_folder_;
    QStringList socket_parents_;
    QString socket_folder_;
    QString socket_path_;
    QString problem_;
    int lock_fd_ = -1;
    // The link lock this process made, when the file system locks no file.
    QByteArray link_lock_;
    bool unguarded_ = false;
    // The link lock names a process on another host.
    QString elsewhere_;
    bool wrote_socket_path_file_ = false;
    bool stopped_ = false;
    QLocalServer* server_ = nullptr;
    Callback callback_;
    QHash<QLocalSocket*, QByteArray> incoming_;
};

}  // namespace quenby::desktop
