#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/desktop/bridge.h"
#include "lib/desktop/page_reloads.h"
#include "lib/desktop/shell_core.h"
#include "lib/desktop/single_instance.h"

namespace quenby::desktop {
namespace {

class Desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "desktop_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    // Runs the event loop until `done` holds or 10 s pass.
    static bool spin_until(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    // A start on a thread of its own hands `arguments` over to the instance of the data folder
    // `data` while this thread runs its loop; none when it did not end in time.
    static std::optional<SingleInstance::HandOver> hand_over_meanwhile(
        const QString& data, const QStringList& arguments, const QString& working_directory = QStringLiteral("/")) {
        std::atomic<bool> finished{false};
        SingleInstance::HandOver result{};
        std::thread start([&] {
            SingleInstance other(data, {});
            result = other.hand_over(arguments, working_directory);
            finished = true;
        });
        const bool answered = spin_until([&] { return finished.load(); });
        start.join();
        return answered ? std::optional(result) : std::nullopt;
    }
};

// A process of another user of the machine (uid 65534, "nobody"): `steps` as other_user.cpp
// takes them. It keeps what it holds, and answers at its sockets, until it is destroyed.
class OtherUser {
public:
    static constexpr uint kUid = 65534;

    // Runs this thread's loop while it waits for the process to be ready.
    explicit OtherUser(const QStringList& steps) {
        process_.start(QStringLiteral(QUENBY_OTHER_USER), QStringList{QString::number(kUid)} + steps);
        QElapsedTimer timer;
        timer.start();
        while (!output_.contains("ready\n") && timer.elapsed() < 10000 && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(20);
            output_ += process_.readAllStandardOutput();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        if (process_.state() == QProcess::NotRunning && process_.exitCode() == 77) cannot_ = true;
    }
    ~OtherUser() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    bool ready() const { return output_.contains("ready\n"); }
    // No right to change user ids here (not root, or a user namespace with one user).
    bool cannot_change_user() const { return cannot_; }
    int exit_code() const { return process_.state() == QProcess::NotRunning ? process_.exitCode() : -1; }
    QByteArray output() { return output_ + process_.readAllStandardError(); }

private:
    QProcess process_;
    QByteArray output_;
    bool cannot_ = false;
};

// A folder that every user can write in, like /tmp (the test's own temporary folder may be one
// only this user can enter).
struct SharedFolder {
    QTemporaryDir dir{QStringLiteral("/tmp/quenby-users-XXXXXX")};
    SharedFolder() { ::chmod(QFile::encodeName(dir.path()).constData(), 01777); }
    QString path(const QString& name) const { return dir.filePath(name); }
};

QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

uid_t owner_of(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_uid : uid_t(-1);
}

#define START_OTHER_USER(name, ...)                                       \
    OtherUser name(__VA_ARGS__);                                          \
    if (name.cannot_change_user()) {                                      \
        GTEST_SKIP() << "no right to run a process as another user";      \
    }                                                                     \
    ASSERT_TRUE(name.ready()) << name.output().toStdString() << " (exit " << name.exit_code() << ")"

struct Pending {
    std::string command;
    std::function<void(bool, std::string)> answer;
};

TEST_F(Desktop, BridgeAnswersOnceAndNotAcrossDocuments) {
    std::vector<Pending> pending;
    Bridge bridge([&](std::string_view command, std::string_view, std::function<void(bool, std::string)> answer) {
        pending.push_back({std::string(command), std::move(answer)});
    });
    QSignalSpy replies(&bridge, &Bridge::reply);

    bridge.invoke(1, QStringLiteral("app_version"), QStringLiteral("{}"));
    ASSERT_EQ(pending.size(), 1u);
    pending[0].answer(true, "\"0.1.3\"");
    pending[0].answer(false, "second answer");
    ASSERT_EQ(replies.count(), 1);
    EXPECT_EQ(replies[0][0].toInt(), 1);
    EXPECT_TRUE(replies[0][1].toBool());
    EXPECT_EQ(replies[0][2].toString(), QStringLiteral("\"0.1.3\""));

    // An answer from another thread arrives on the bridge's thread.
    bridge.invoke(2, QStringLiteral("slow"), QStringLiteral("{}"));
    std::thread worker([answer = pending[1].answer] { answer(false, "Could not do it: because"); });
    worker.join();
    EXPECT_EQ(replies.count(), 1);
    ASSERT_TRUE(spin_until([&] { return replies.count() == 2; }));
    EXPECT_FALSE(replies[1][1].toBool());
    EXPECT_EQ(replies[1][2].toString(), QStringLiteral("Could not do it: because"));

    // A reloaded document never receives the old document's answers.
    bridge.invoke(3, QStringLiteral("slow"), QStringLiteral("{}"));
    bridge.reset();
    pending[2].answer(true, "null");
    QCoreApplication::processEvents();
    EXPECT_EQ(replies.count(), 2);
}

// Once the application is ending the page hears nothing more: answers from any thread and
// events are dropped, and an answer that comes after the bridge is gone touches nothing.
TEST_F(Desktop, AClosedOrDeletedBridgeTakesNoAnswers) {
    std::vector<Pending> pending;
    auto bridge = std::make_unique<Bridge>(
        [&](std::string_view command, std::string_view, std::function<void(bool, std::string)> answer) {
            pending.push_back({std::string(command), std::move(answer)});
        });
    QSignalSpy replies(bridge.get(), &Bridge::reply);
    QSignalSpy events(bridge.get(), &Bridge::eventEmitted);
    bridge->listen(1, QStringLiteral("sip-event"));
    for (int request = 2; request <= 4; ++request) bridge->invoke(request, QStringLiteral("slow"), QStringLiteral("{}"));
    ASSERT_EQ(pending.size(), 3u);
    bridge->post([](Bridge& b) { b.deliver(QStringLiteral("sip-event"), QStringLiteral("{}")); });
    ASSERT_TRUE(spin_until([&] { return events.count() == 1; }));

    bridge->close();
    pending[0].answer(true, "null");
    std::thread([answer = pending[1].answer] { answer(true, "null"); }).join();
    bridge->post([](Bridge& b) { b.deliver(QStringLiteral("sip-event"), QStringLiteral("{}")); });
    QCoreApplication::processEvents();
    EXPECT_EQ(replies.count(), 1);  // the listen's confirmation alone
    EXPECT_EQ(events.count(), 1);

    bridge.reset();
    std::thread([answer = pending[2].answer] { answer(false, "too late"); }).join();
    QCoreApplication::processEvents();
}

TEST_F(Desktop, BridgeSendsOnlyEventsThePageListensFor) {
    Bridge bridge([](std::string_view, std::string_view, std::function<void(bool, std::string)>) {});
    QSignalSpy replies(&bridge, &Bridge::reply);
    QSignalSpy events(&bridge, &Bridge::eventEmitted);

    bridge.deliver(QStringLiteral("dial-request"), QStringLiteral("\"1\""));
    EXPECT_EQ(events.count(), 0);
    bridge.listen(7, QStringLiteral("dial-request"));
    ASSERT_EQ(replies.count(), 1);  // confirmed before any event follows
    EXPECT_EQ(replies[0][0].toInt(), 7);
    bridge.listen(8, QStringLiteral("dial-request"));
    bridge.deliver(QStringLiteral("dial-request"), QStringLiteral("\"2\""));
    bridge.deliver(QStringLiteral("sip-event"), QStringLiteral("{}"));
    ASSERT_EQ(events.count(), 1);
    EXPECT_EQ(events[0][1].toString(), QStringLiteral("\"2\""));
    bridge.unlisten(QStringLiteral("dial-request"));
    bridge.deliver(QStringLiteral("dial-request"), QStringLiteral("\"3\""));
    EXPECT_EQ(events.count(), 2);  // one listener is left
    bridge.unlisten(QStringLiteral("dial-request"));
    bridge.deliver(QStringLiteral("dial-request"), QStringLiteral("\"4\""));
    EXPECT_EQ(events.count(), 2);
    bridge.listen(9, QStringLiteral("chat-message"));
    bridge.reset();
    bridge.deliver(QStringLiteral("chat-message"), QStringLiteral("{}"));
    EXPECT_EQ(events.count(), 2);
}

// A link handed over before the page listens waits for it: the latest one alone, after the
// page's confirmation, and once. Other events are still dropped while nobody listens.
TEST_F(Desktop, AKeptEventWaitsUntilThePageListens) {
    Bridge bridge([](std::string_view, std::string_view, std::function<void(bool, std::string)>) {});
    bridge.keep_until_listened(QStringLiteral("dial-request"));
    QStringList order;
    QObject::connect(&bridge, &Bridge::reply, [&](int request, bool, const QString&) {
        order << QStringLiteral("reply %1").arg(request);
    });
    QObject::connect(&bridge, &Bridge::eventEmitted, [&](const QString& name, const QString& payload) {
        order << name + QLatin1Char(' ') + payload;
    });

    bridge.deliver(QStringLiteral("dial-request"), QStringLiteral("\"1\""));
    bridge.deliver(QStringLiteral("dial-request"), QStringLiteral("\"2\""));
    bridge.deliver(QStringLiteral("sip-event"), QStringLiteral("{}"));
    bridge.listen(1, QStringLiteral("sip-event"));
    bridge.listen(2, QStringLiteral("dial-request"));
    ASSERT_TRUE(spin_until([&] { return order.size() >= 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(order, (QStringList{QStringLiteral("reply 1"), QStringLiteral("reply 2"),
                                  QStringLiteral("dial-request \"2\"")}));

    // Delivered once: a second listener hears only what comes next.
    bridge.listen(3, QStringLiteral("dial-request"));
    QCoreApplication::processEvents();
    EXPECT_EQ(order.size(), 4);
    bridge.deliver(QStringLiteral("dial-request"), QStringLiteral("\"3\""));
    EXPECT_EQ(order.last(), QStringLiteral("dial-request \"3\""));

    // A new document: what comes before it listens waits for it in turn.
    bridge.reset();
    bridge.deliver(QStringLiteral("dial-request"), QStringLiteral("\"4\""));
    EXPECT_EQ(order.size(), 5);
    bridge.listen(4, QStringLiteral("dial-request"));
    ASSERT_TRUE(spin_until([&] { return order.size() == 7; }));
    EXPECT_EQ(order.last(), QStringLiteral("dial-request \"4\""));

    // A kept event that a newer one overtakes while its delivery is on the way stays behind.
    bridge.reset();
    bridge.deliver(QStringLiteral("dial-request"), QStringLiteral("\"5\""));
    bridge.listen(5, QStringLiteral("dial-request"));
    bridge.deliver(QStringLiteral("dial-request"), QStringLiteral("\"6\""));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(order.mid(7), (QStringList{QStringLiteral("reply 5"), QStringLiteral("dial-request \"6\"")}));
}

// The data folder of one test: the user's own, closed to others, as the application makes it.
struct DataFolder {
    QTemporaryDir dir;
    QString path() const { return dir.path(); }
    QString file(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

// Writes what the data folder says of the running instance's socket.
void name_socket(const DataFolder& data, const QByteArray& content) {
    QFile file(data.file(kSocketPathFileName));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The lock of another process of the user's on the data folder's lock file: held until `release`.
struct HeldLock {
    int fd = -1;
    explicit HeldLock(const DataFolder& data) {
        fd = ::open(QFile::encodeName(data.file(kLockFileName)).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~HeldLock() { release(); }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The process that held `path` open ends, as far as that file goes: every descriptor of this
// process on it is closed (an instance keeps its lock until its process ends).
void end_holder_of(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    for (const QFileInfo& entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
        if (entry.symLinkTarget() == target) ::close(entry.fileName().toInt());
    }
}

int mode_of(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

QString folder_of(const QString& path) { return path.left(path.lastIndexOf(QLatin1Char('/'))); }

// The longest socket path is what the toolkit really takes: it listens and connects at that
// length and refuses one byte more.
TEST_F(Desktop, TheLongestSocketPathIsTheToolkits) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto path_of = [&](qsizetype length) {
        const QString folder = dir.path() + QLatin1Char('/');
        return folder + QString(length - QFile::encodeName(folder).size(), QLatin1Char('s'));
    };
    QLocalServer longest;
    ASSERT_TRUE(longest.listen(path_of(kMaxSocketPathBytes))) << longest.errorString().toStdString();
    QLocalSocket client;
    client.connectToServer(path_of(kMaxSocketPathBytes));
    EXPECT_TRUE(client.waitForConnected(2000)) << client.errorString().toStdString();
    QLocalServer over;
    EXPECT_FALSE(over.listen(path_of(kMaxSocketPathBytes + 1)));
}

// The socket's own folder goes to the runtime folder only when that is absolute, a private
// folder of the user's, and short enough for the socket's path to fit a socket address; else to
// the temporary folder (TMPDIR when absolute and short enough, and /tmp). From either a start
// listens, a second start hands over, and the folder goes with the instance.
TEST_F(Desktop, TheSocketsFolderIsInAPrivateRuntimeFolderOrTheTemporaryFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const qsizetype below = qsizetype(std::strlen("/quenby-XXXXXX/socket"));
    const auto folder_for = [&](qsizetype socket_length) {
        QString folder = dir.path() + QStringLiteral("/r");
        while (QFile::encodeName(folder).size() + below < socket_length) folder += QLatin1Char('r');
        return folder;
    };
    const QString fits = folder_for(kMaxSocketPathBytes);
    const QString over = folder_for(kMaxSocketPathBytes + 1);
    const QString wide = dir.filePath(QStringLiteral("wide"));
    const QString link = dir.filePath(QStringLiteral("link"));
    const QString temporary = dir.filePath(QStringLiteral("tmp"));
    for (const QString& folder : {fits, over, wide, temporary}) ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& folder : {fits, over}) ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(wide).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(temporary).constData(), 01777), 0);
    ASSERT_TRUE(QFile::link(fits, link));
    const QString tmp = QStringLiteral("/tmp");
    struct Case {
        const char* what;
        QString runtime;
        QString temporary;
        QStringList parents;
    } cases[] = {
        {"a private runtime folder, the socket's path 106 bytes", fits, temporary, {fits, temporary, tmp}},
        {"the same with a slash at its end", fits + QLatin1Char('/'), temporary, {fits, temporary, tmp}},
        {"a private runtime folder, the socket's path 107 bytes", over, temporary, {temporary, tmp}},
        {"a relative runtime folder", QStringLiteral("rel"), temporary, {temporary, tmp}},
        {"no runtime folder", QString(), QString(), {tmp}},
        {"a runtime folder others can enter", wide, QString(), {tmp}},
        {"a link to a private folder", link, QString(), {tmp}},
        {"a relative temporary folder", fits, QStringLiteral("tmp"), {fits, tmp}},
        {"a temporary folder too long", QString(), over, {tmp}},
        {"the temporary folder is /tmp", QString(), tmp, {tmp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SingleInstance::socket_parents(c.runtime, c.temporary), c.parents);
    }
    const QString foreign = dir.filePath(QStringLiteral("foreign"));
    ASSERT_TRUE(QDir().mkdir(foreign));
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0700), 0);
    if (::chown(QFile::encodeName(foreign).constData(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0) {
        EXPECT_EQ(SingleInstance::socket_parents(foreign, QString()), QStringList{tmp});
    }
    // From the environment.
    const QByteArray saved_runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray saved_temporary = qgetenv("TMPDIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(fits));
    qputenv("TMPDIR", QFile::encodeName(temporary));
    EXPECT_EQ(SingleInstance::default_socket_parents(), (QStringList{fits, temporary, tmp}));
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::default_socket_parents(), (QStringList{temporary, tmp}));
    qputenv("XDG_RUNTIME_DIR", saved_runtime);
    qputenv("TMPDIR", saved_temporary);

    for (const QString& runtime : {fits, over}) {
        SCOPED_TRACE(runtime.toStdString());
        DataFolder data;
        ASSERT_TRUE(data.dir.isValid());
        std::vector<QStringList> received;
        SingleInstance first(data.path(), SingleInstance::socket_parents(runtime, temporary));
        ASSERT_EQ(first.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
        ASSERT_EQ(first.serve([&](const QStringList& arguments, const QString&) { received.push_back(arguments); }),
                  SingleInstance::Start::instance)
            << first.problem().toStdString();
        const QString socket = first.socket_path();
        EXPECT_LE(QFile::encodeName(socket).size(), kMaxSocketPathBytes);
        EXPECT_TRUE(socket.startsWith((runtime == fits ? runtime : temporary) + QStringLiteral("/quenby-")))
            << socket.toStdString();
        EXPECT_EQ(mode_of(folder_of(socket)), 0700);
        EXPECT_EQ(read_file(data.file(kSocketPathFileName)), QFile::encodeName(socket) + "\n");
        EXPECT_EQ(hand_over_meanwhile(data.path(), {QStringLiteral("quenby"), QStringLiteral("tel:777")}),
                  SingleInstance::HandOver::handed);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], (QStringList{QStringLiteral("quenby"), QStringLiteral("tel:777")}));
        first.stop();
        EXPECT_FALSE(QFileInfo::exists(folder_of(socket)));
        EXPECT_FALSE(QFileInfo::exists(data.file(kSocketPathFileName)));
    }
}

// A folder counts as private only when it is a real folder of the user's that nobody else can
// enter; nothing is narrowed on the way.
TEST_F(Desktop, APrivateFolderIsTheUsersAlone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString own = dir.filePath(QStringLiteral("own"));
    ASSERT_TRUE(QDir().mkdir(own));
    ASSERT_EQ(::chmod(QFile::encodeName(own).constData(), 0700), 0);
    EXPECT_TRUE(SingleInstance::is_private_folder(own));
    const QString wide = dir.filePath(QStringLiteral("wide"));
    ASSERT_TRUE(QDir().mkdir(wide));
    ASSERT_EQ(::chmod(QFile::encodeName(wide).constData(), 0710), 0);
    EXPECT_FALSE(SingleInstance::is_private_folder(wide));
    EXPECT_EQ(mode_of(wide), 0710);
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(own, link));
    EXPECT_FALSE(SingleInstance::is_private_folder(link));
    const QString file = dir.filePath(QStringLiteral("file"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    EXPECT_FALSE(SingleInstance::is_private_folder(file));
    EXPECT_FALSE(SingleInstance::is_private_folder(dir.filePath(QStringLiteral("missing"))));
    const QString foreign = dir.filePath(QStringLiteral("foreign"));
    ASSERT_TRUE(QDir().mkdir(foreign));
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0700), 0);
    if (::chown(QFile::encodeName(foreign).constData(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0) {
        EXPECT_FALSE(SingleInstance::is_private_folder(foreign));
    }
}

// Another user who made first, in the temporary folder, every folder a start could ever have
// used there (the toolkit's "runtime-<user>", "quenby-<uid>") and listens at the names a start
// would have used in them stops nothing: the socket's folder has a name nobody could know in
// advance, the start is the phone, a second start hands over to it, and the other user hears
// nothing.
TEST_F(Desktop, NothingAnotherUserMakesFirstStopsTheStartOrTheHandOver) {
    SharedFolder shared;
    ASSERT_TRUE(shared.dir.isValid());
    const QString record = shared.path(QStringLiteral("record"));
    const struct passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    const QString runtime = shared.path(QStringLiteral("runtime-") + QString::fromLocal8Bit(account->pw_name));
    const QString quenby = shared.path(QStringLiteral("quenby-%1").arg(::getuid()));
    START_OTHER_USER(other, {QStringLiteral("folder"), runtime, QStringLiteral("700"), QStringLiteral("folder"), quenby,
                             QStringLiteral("700"), QStringLiteral("listen"),
                             quenby + QStringLiteral("/org.quenby.softphone.sock"), record, QStringLiteral("listen"),
                             shared.path(QStringLiteral("org.quenby.softphone.sock")), record});
    EXPECT_EQ(owner_of(quenby), OtherUser::kUid);

    const QByteArray saved_runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray saved_temporary = qgetenv("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(shared.dir.path()));
    const QStringList parents = SingleInstance::default_socket_parents();
    qputenv("XDG_RUNTIME_DIR", saved_runtime);
    qputenv("TMPDIR", saved_temporary);
    ASSERT_EQ(parents, (QStringList{shared.dir.path(), QStringLiteral("/tmp")}));

    DataFolder data;
    ASSERT_TRUE(data.dir.isValid());
    std::vector<QStringList> received;
    // Only the shared folder: nothing of this test goes to the machine's /tmp.
    SingleInstance first(data.path(), {shared.dir.path()});
    ASSERT_EQ(first.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
    ASSERT_EQ(first.serve([&](const QStringList& arguments, const QString&) { received.push_back(arguments); }),
              SingleInstance::Start::instance)
        << first.problem().toStdString();
    const QString folder = folder_of(first.socket_path());
    EXPECT_TRUE(folder.startsWith(shared.path(QStringLiteral("quenby-"))));
    EXPECT_NE(folder, quenby);
    EXPECT_TRUE(SingleInstance::is_private_folder(folder));
    EXPECT_EQ(hand_over_meanwhile(data.path(), {QStringLiteral("quenby"), QStringLiteral("tel:666")}),
              SingleInstance::HandOver::handed);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (QStringList{QStringLiteral("quenby"), QStringLiteral("tel:666")}));
    EXPECT_EQ(read_file(record), QByteArray());
}

// The socket's path in the data folder is followed only into a private folder of the user's and
// to a socket of the user's, and only a peer of the same user is sent anything: a file naming
// another user's folder or socket, or another user's listener, is a phone nobody can reach (the
// start waits its bounded time and ends, unheard by them). An instance likewise ignores a start
// of another user (one that could reach its socket at all).
TEST_F(Desktop, HandOversAreBetweenProcessesOfOneUser) {
    SharedFolder shared;
    ASSERT_TRUE(shared.dir.isValid());
    QTemporaryDir own;
    ASSERT_TRUE(own.isValid());
    const QString record = shared.path(QStringLiteral("record"));
    const QString theirs = shared.path(QStringLiteral("quenby-theirs"));
    const QString mine = own.filePath(QStringLiteral("quenby-minexx"));
    ASSERT_TRUE(QDir().mkdir(mine));
    ASSERT_EQ(::chmod(QFile::encodeName(mine).constData(), 0700), 0);
    START_OTHER_USER(other, {QStringLiteral("keep-dac"), QStringLiteral("folder"), theirs, QStringLiteral("700"),
                             QStringLiteral("listen"), theirs + QStringLiteral("/socket"), record,
                             QStringLiteral("listen"), mine + QStringLiteral("/socket"), record,
                             QStringLiteral("listen"), mine + QStringLiteral("/given"), record});
    // The other user's socket in this user's folder, given to this user: its listener is still
    // theirs.
    ASSERT_EQ(::chown(QFile::encodeName(mine + QStringLiteral("/given")).constData(), ::geteuid(), ::getegid()), 0);

    DataFolder data;
    ASSERT_TRUE(data.dir.isValid());
    HeldLock running(data);
    ASSERT_GE(running.fd, 0);
    struct Case {
        const char* what;
        QByteArray named;
        SingleInstance::HandOver handed;
    } cases[] = {
        {"another user's folder", QFile::encodeName(theirs) + "/socket\n", SingleInstance::HandOver::no_instance},
        {"another user's socket in the user's folder", QFile::encodeName(mine) + "/socket\n",
         SingleInstance::HandOver::no_instance},
        {"another user's listener at the user's socket", QFile::encodeName(mine) + "/given\n",
         SingleInstance::HandOver::foreign},
        {"a relative path", "quenby-minexx/socket\n", SingleInstance::HandOver::no_instance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        name_socket(data, c.named);
        SingleInstance start(data.path(), {});
        EXPECT_EQ(start.hand_over({QStringLiteral("quenby"), QStringLiteral("sip:+15551234567")}, QStringLiteral("/tmp")),
                  c.handed);
        EXPECT_EQ(start.claim({QStringLiteral("quenby"), QStringLiteral("tel:1")}, QStringLiteral("/"), 300),
                  SingleInstance::Start::unreachable);
    }
    // A link in place of the file is never followed.
    QFile::remove(data.file(kSocketPathFileName));
    const QString elsewhere = own.filePath(QStringLiteral("named"));
    {
        QFile file(elsewhere);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QFile::encodeName(mine) + "/given\n");
    }
    ASSERT_TRUE(QFile::link(elsewhere, data.file(kSocketPathFileName)));
    SingleInstance linked(data.path(), {});
    EXPECT_EQ(linked.hand_over({QStringLiteral("quenby")}, QStringLiteral("/")), SingleInstance::HandOver::no_instance);
    EXPECT_EQ(read_file(record), QByteArray());

    // The instance there now is this user's: another user's start (able to open the socket) is
    // cut off unheard, while one of the same user hands over.
    running.release();
    std::vector<QStringList> received;
    SingleInstance instance(data.path(), {own.path()});
    ASSERT_EQ(instance.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
    ASSERT_EQ(instance.serve([&](const QStringList& arguments, const QString&) { received.push_back(arguments); }),
              SingleInstance::Start::instance);
    const QString message = shared.path(QStringLiteral("message"));
    {
        QFile file(message);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(SingleInstance::encode({QStringLiteral("quenby"), QStringLiteral("tel:666")}, QStringLiteral("/")));
    }
    {
        START_OTHER_USER(sender, {QStringLiteral("keep-dac"), QStringLiteral("send"), instance.socket_path(), message});
        EXPECT_TRUE(sender.output().contains("answer none")) << sender.output().toStdString();
    }
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(hand_over_meanwhile(data.path(), {QStringLiteral("quenby"), QStringLiteral("tel:777")}),
              SingleInstance::HandOver::handed);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (QStringList{QStringLiteral("quenby"), QStringLiteral("tel:777")}));
}

// The lock is a regular file of the user's own in the data folder, itself the user's own and
// closed to others' writing. Anything else never counts as held: the start ends saying why, and
// two starts of the user never both become phones. Two data folders are two phones.
TEST_F(Desktop, TheLockIsTheUsersOwnFileInTheDataFolder) {
    enum class Bad { link, folder, pipe, foreign_file, missing_folder, shared_folder, foreign_folder };
    struct Case {
        const char* what;
        Bad bad;
        const char* problem;
    } cases[] = {
        {"the lock file is a link", Bad::link, "instance.lock: Too many levels of symbolic links"},
        {"the lock file is a folder", Bad::folder, "instance.lock: Is a directory"},
        {"the lock file is a named pipe", Bad::pipe, "instance.lock is not a regular file of this user's own"},
        {"the lock file is another user's", Bad::foreign_file, "instance.lock is not a regular file of this user's own"},
        {"there is no data folder", Bad::missing_folder, "No such file or directory"},
        {"others can write in the data folder", Bad::shared_folder, "others can write in it"},
        {"the data folder is another user's", Bad::foreign_folder, "is not this user's own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DataFolder data;
        ASSERT_TRUE(data.dir.isValid());
        const QByteArray lock = QFile::encodeName(data.file(kLockFileName));
        QString folder = data.path();
        switch (c.bad) {
            case Bad::link: {
                QFile target(data.file("target"));
                ASSERT_TRUE(target.open(QIODevice::WriteOnly));
                ASSERT_EQ(::symlink(QFile::encodeName(target.fileName()).constData(), lock.constData()), 0);
                break;
            }
            case Bad::folder:
                ASSERT_EQ(::mkdir(lock.constData(), 0700), 0);
                break;
            case Bad::pipe:
                ASSERT_EQ(::mkfifo(lock.constData(), 0600), 0);
                break;
            case Bad::foreign_file: {
                const int fd = ::open(lock.constData(), O_RDWR | O_CREAT, 0600);
                ASSERT_GE(fd, 0);
                ::close(fd);
                if (::chown(lock.constData(), OtherUser::kUid, OtherUser::kUid) != 0) GTEST_SKIP() << "no right to give files away";
                break;
            }
            case Bad::missing_folder:
                folder = data.file("missing");
                break;
            case Bad::shared_folder:
                ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
                break;
            case Bad::foreign_folder:
                if (::chown(QFile::encodeName(folder).constData(), OtherUser::kUid, OtherUser::kUid) != 0) {
                    GTEST_SKIP() << "no right to give files away";
                }
                break;
        }
        SingleInstance first(folder, {});
        SingleInstance second(folder, {});
        EXPECT_EQ(first.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::no_lock);
        EXPECT_EQ(second.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::no_lock);
        EXPECT_TRUE(first.problem().contains(QLatin1String(c.problem))) << first.problem().toStdString();
        EXPECT_TRUE(first.problem().contains(folder)) << first.problem().toStdString();
        ::chown(QFile::encodeName(data.path()).constData(), ::geteuid(), ::getegid());
    }
    // The user's own: one start holds it, the other waits and ends; a start of another data
    // folder is a phone of its own.
    DataFolder data;
    DataFolder other_data;
    ASSERT_TRUE(data.dir.isValid() && other_data.dir.isValid());
    SingleInstance first(data.path(), {});
    SingleInstance second(data.path(), {});
    SingleInstance elsewhere(other_data.path(), {});
    EXPECT_EQ(first.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
    EXPECT_EQ(mode_of(data.file(kLockFileName)), 0600);
    EXPECT_EQ(second.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::unreachable);
    // It holds the lock but has not begun to listen: the start says so.
    EXPECT_EQ(second.problem(), QStringLiteral("it has not named its socket in %1").arg(data.file(kSocketPathFileName)));
    EXPECT_EQ(elsewhere.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
}

// An instance on its way out takes no hand-over: a start that finds it waits until its process
// ends (its lock goes) and then becomes the instance. A lock held by a process that never
// answers ends the wait, bounded, as unreachable.
TEST_F(Desktop, AStartWaitsForAnInstanceOnItsWayOut) {
    DataFolder data;
    QTemporaryDir sockets;
    ASSERT_TRUE(data.dir.isValid() && sockets.isValid());
    std::vector<QStringList> received;
    SingleInstance running(data.path(), {sockets.path()});
    ASSERT_EQ(running.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
    ASSERT_EQ(running.serve([&](const QStringList& arguments, const QString&) { received.push_back(arguments); }),
              SingleInstance::Start::instance);
    const QString path = running.socket_path();

    // While it runs, a start hands over to it.
    std::atomic<bool> finished{false};
    SingleInstance::Start start{};
    std::thread live([&] {
        SingleInstance other(data.path(), {sockets.path()});
        start = other.claim({QStringLiteral("quenby"), QStringLiteral("tel:1")}, QStringLiteral("/"), 10000);
        finished = true;
    });
    ASSERT_TRUE(spin_until([&] { return finished.load(); }));
    live.join();
    EXPECT_EQ(start, SingleInstance::Start::handed);
    EXPECT_EQ(received.size(), 1u);

    // A start whose message is still being read when the exit begins is told to try again.
    QLocalSocket reading;
    reading.connectToServer(path);
    ASSERT_TRUE(reading.waitForConnected(2000));
    QByteArray message = SingleInstance::encode({QStringLiteral("quenby"), QStringLiteral("tel:2")}, QStringLiteral("/"));
    reading.write(message.left(3));
    reading.flush();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    running.stop();
    ASSERT_TRUE(reading.waitForReadyRead(2000));
    EXPECT_EQ(reading.read(1), QByteArray(1, '\x02'));
    EXPECT_FALSE(QFileInfo::exists(folder_of(path)));
    EXPECT_FALSE(QFileInfo::exists(data.file(kSocketPathFileName)));
    EXPECT_EQ(received.size(), 1u);

    // A start now waits while the process lives on, and becomes the instance when it ends.
    finished = false;
    // A Qt thread: the instance it becomes makes a socket notifier there.
    std::unique_ptr<QThread> waiting(QThread::create([&] {
        SingleInstance other(data.path(), {sockets.path()});
        start = other.claim({QStringLiteral("quenby"), QStringLiteral("tel:3")}, QStringLiteral("/"), 30000);
        if (start == SingleInstance::Start::instance) start = other.serve([](const QStringList&, const QString&) {});
        finished = true;
        // Its process goes on: the lock stays held after the instance is gone.
    }));
    waiting->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(finished);
    end_holder_of(data.file(kLockFileName));  // the old process ends
    ASSERT_TRUE(spin_until([&] { return finished.load(); }));
    waiting->wait();
    EXPECT_EQ(start, SingleInstance::Start::instance);
    EXPECT_EQ(received.size(), 1u);

    // The new instance holds the lock for its process's life: a start meanwhile, with no socket
    // to reach, waits its bounded time and then ends as unreachable.
    SingleInstance late(data.path(), {sockets.path()});
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(late.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::unreachable);
    EXPECT_GE(timer.elapsed(), 300);
    end_holder_of(data.file(kLockFileName));
}

// A document that begins to listen first hears the starting state, read behind every event
// queued before it and only after the subscription is confirmed; a second listener of the same
// document does not hear it again, and a document replaced meanwhile never hears it.
TEST_F(Desktop, ANewListenerHearsTheStartingStateAfterQueuedEvents) {
    Bridge bridge([](std::string_view, std::string_view, std::function<void(bool, std::string)>) {});
    QSignalSpy replies(&bridge, &Bridge::reply);
    QSignalSpy events(&bridge, &Bridge::eventEmitted);
    int reads = 0;
    QString state = QStringLiteral("incoming");
    bridge.set_starting_state(QStringLiteral("sip-event"), [&] {
        ++reads;
        return QStringList{QStringLiteral("registered"), state};
    });
    const auto heard = [&] {
        QStringList payloads;
        for (const auto& event : events) payloads << event[1].toString();
        return payloads;
    };

    // An event on its way before the page listens is older than the state read after it.
    bridge.post([](Bridge& b) { b.deliver(QStringLiteral("sip-event"), QStringLiteral("queued")); });
    bridge.listen(1, QStringLiteral("sip-event"));
    ASSERT_EQ(replies.count(), 1);
    EXPECT_EQ(events.count(), 0);  // nothing before the confirmation
    state = QStringLiteral("active");
    ASSERT_TRUE(spin_until([&] { return events.count() == 3; }));
    EXPECT_EQ(heard(), (QStringList{QStringLiteral("queued"), QStringLiteral("registered"), QStringLiteral("active")}));

    bridge.listen(2, QStringLiteral("sip-event"));
    bridge.listen(3, QStringLiteral("chat-message"));
    QCoreApplication::processEvents();
    EXPECT_EQ(reads, 1);

    bridge.reset();
    bridge.listen(4, QStringLiteral("sip-event"));
    bridge.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(reads, 1);

    bridge.listen(5, QStringLiteral("sip-event"));
    ASSERT_TRUE(spin_until([&] { return reads == 2; }));
    EXPECT_EQ(events.count(), 5);
}

// A renderer that keeps ending gets the page loaded again three times a minute; past that the
// page waits until the window is wanted once the minute since the oldest of those loads has
// passed, rather than for good. A load on a show counts like any other.
TEST(PageReloadLimit, PastTheLimitThePageWaitsForTheWindowAfterTheMinute) {
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point now{1000s};
    PageReloads reloads([&now] { return now; });
    enum class Step { end, show };
    const struct {
        std::chrono::milliseconds at;  // since the first end
        Step step;
        bool loads;
        bool waiting;                   // after the step
        std::chrono::milliseconds left;  // wait_left() after the step
    } steps[] = {
        {0ms, Step::show, false, false, 0ms},  // nothing waits: a show loads nothing
        {0ms, Step::end, true, false, 0ms},
        {1000ms, Step::end, true, false, 0ms},
        {2000ms, Step::end, true, false, 0ms},
        {3000ms, Step::end, false, true, 57000ms},  // the fourth end within a minute
        {30000ms, Step::show, false, true, 30000ms},
        {59999ms, Step::show, false, true, 1ms},
        {60000ms, Step::show, true, false, 0ms},  // the minute since the first load has passed
        {61000ms, Step::end, true, false, 0ms},   // the loads at 2 s, 60 s and now
        {61500ms, Step::end, false, true, 500ms},
        {62000ms, Step::show, true, false, 0ms},
        {90000ms, Step::show, false, false, 0ms},
    };
    const auto start = now;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.at.count()) + (s.step == Step::end ? " ms: end" : " ms: show"));
        now = start + s.at;
        EXPECT_EQ(s.step == Step::end ? reloads.renderer_ended() : reloads.window_wanted(), s.loads);
        EXPECT_EQ(reloads.waiting(), s.waiting);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(reloads.wait_left()), s.left);
    }
}

TEST_F(Desktop, HandOverMessagesAreCheckedAndCapped) {
    QStringList arguments;
    QString folder;
    const QByteArray message = SingleInstance::encode({QStringLiteral("/usr/bin/quenby"), QStringLiteral("tel:1 2")},
                                                      QStringLiteral("/home/u"));
    ASSERT_TRUE(SingleInstance::decode(message, arguments, folder));
    EXPECT_EQ(arguments, (QStringList{QStringLiteral("/usr/bin/quenby"), QStringLiteral("tel:1 2")}));
    EXPECT_EQ(folder, QStringLiteral("/home/u"));

    EXPECT_FALSE(SingleInstance::decode(message.left(message.size() - 1), arguments, folder));
    EXPECT_FALSE(SingleInstance::decode(message + "x", arguments, folder));
    QByteArray wrong_type = R"({"args":[1],"cwd":"/"})";
    QByteArray header(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(wrong_type.size()), header.data());
    EXPECT_FALSE(SingleInstance::decode(header + wrong_type, arguments, folder));
    QByteArray huge(static_cast<qsizetype>(kMaxHandOverBytes) + 1, 'a');
    qToBigEndian<quint32>(static_cast<quint32>(huge.size()), header.data());
    EXPECT_FALSE(SingleInstance::decode(header + huge, arguments, folder));
}

// A second start hands its arguments to the first. What an instance that died left (its
// socket's folder, the file naming it) goes when the next one takes the lock; an instance that
// found no folder for its socket says so in the data folder, and a later start ends saying why.
TEST_F(Desktop, ASecondStartHandsItsArgumentsToTheFirstAndWhatADeadInstanceLeftGoes) {
    DataFolder data;
    QTemporaryDir sockets;
    ASSERT_TRUE(data.dir.isValid() && sockets.isValid());
    const QString dead = sockets.filePath(QStringLiteral("quenby-deadxx"));
    ASSERT_TRUE(QDir().mkdir(dead));
    ASSERT_EQ(::chmod(QFile::encodeName(dead).constData(), 0700), 0);
    // The socket file a killed instance leaves: bound once, nobody listening.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(dead + QStringLiteral("/socket"));
        ASSERT_LT(std::size_t(name.size()), sizeof address.sun_path);
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()) + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    name_socket(data, QFile::encodeName(dead) + "/socket\n");
    SingleInstance nobody(data.path(), {});
    EXPECT_EQ(nobody.hand_over({QStringLiteral("quenby")}, QStringLiteral("/")), SingleInstance::HandOver::no_instance);

    std::vector<QStringList> received;
    SingleInstance first(data.path(), {sockets.path()});
    ASSERT_EQ(first.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
    EXPECT_FALSE(QFileInfo::exists(dead));
    EXPECT_FALSE(QFileInfo::exists(data.file(kSocketPathFileName)));
    ASSERT_EQ(first.serve([&](const QStringList& arguments, const QString&) { received.push_back(arguments); }),
              SingleInstance::Start::instance);

    // The first instance runs its loop while the second waits for the answer.
    EXPECT_EQ(hand_over_meanwhile(data.path(), {QStringLiteral("quenby"), QStringLiteral("sip:a@b")}, QStringLiteral("/tmp")),
              SingleInstance::HandOver::handed);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (QStringList{QStringLiteral("quenby"), QStringLiteral("sip:a@b")}));

    // A client announcing more than the cap is cut off and nothing is handed on.
    QLocalSocket flood;
    flood.connectToServer(first.socket_path());
    ASSERT_TRUE(flood.waitForConnected(2000));
    QByteArray header(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(kMaxHandOverBytes) + 1, header.data());
    flood.write(header + QByteArray(64, 'x'));
    flood.flush();
    EXPECT_TRUE(spin_until([&] { return flood.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_EQ(received.size(), 1u);

    // No folder for the socket anywhere: the instance runs without one and says why, and a later
    // start ends with that reason once its wait is over.
    DataFolder lone;
    ASSERT_TRUE(lone.dir.isValid());
    SingleInstance without(lone.path(), {lone.file("missing")});
    ASSERT_EQ(without.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
    EXPECT_EQ(without.serve([](const QStringList&, const QString&) {}), SingleInstance::Start::no_listen);
    EXPECT_TRUE(without.problem().contains(lone.file("missing") + QStringLiteral(": No such file or directory")))
        << without.problem().toStdString();
    SingleInstance later(lone.path(), {});
    EXPECT_EQ(later.claim({QStringLiteral("quenby"), QStringLiteral("tel:5")}, QStringLiteral("/"), 300),
              SingleInstance::Start::unreachable);
    EXPECT_TRUE(later.problem().startsWith(QStringLiteral("the running one takes no hand-over: no folder for its socket")))
        << later.problem().toStdString();
}

// A shell without a window whose one command asks for a file on the blocking pool.
class DialogShell final : public ShellCore {
public:
    explicit DialogShell(std::atomic<int>& dialogs) : dialogs_(dialogs) {}
    MainWindow* main_window() override { return nullptr; }
    AppState* state() override { return nullptr; }

    std::atomic<bool> asking{false};
    std::atomic<bool> finished{false};
    std::optional<std::string> chosen{"not asked"};

protected:
    void dispatch(std::string_view, std::string_view, std::function<void(bool, std::string)> answer) override {
        run_blocking([this, answer = std::move(answer)] {
            asking = true;
            chosen = pick_file(FileDialog{});
            answer(true, "null");
            finished = true;
        });
    }
    std::optional<std::string> show_file_dialog(const FileDialog&) override {
        ++dialogs_;
        return "/home/u/backup.json";
    }
    void end_network_work() override {}

private:
    std::atomic<int>& dialogs_;
};

// A dialog asked from the pool is shown on the main thread while its loop runs. Once the exit
// has begun, a task still waiting for one gets none, no dialog opens, and the exit does not wait
// for the main thread, which no longer runs its loop.
TEST_F(Desktop, TheExitEndsATaskThatWaitsForADialog) {
    std::atomic<int> dialogs{0};
    {
        DialogShell shell(dialogs);
        QSignalSpy replies(shell.bridge(), &Bridge::reply);
        shell.bridge()->invoke(1, QStringLiteral("pick"), QStringLiteral("{}"));
        ASSERT_TRUE(spin_until([&] { return replies.count() == 1; }));
        EXPECT_EQ(dialogs, 1);
        EXPECT_EQ(shell.chosen, std::optional<std::string>("/home/u/backup.json"));
    }

    auto shell = std::make_unique<DialogShell>(dialogs);
    QSignalSpy replies(shell->bridge(), &Bridge::reply);
    shell->bridge()->invoke(1, QStringLiteral("pick"), QStringLiteral("{}"));
    for (int i = 0; i < 1000 && !shell->asking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(shell->asking);
    QElapsedTimer timer;
    timer.start();
    shell->end_tasks();
    EXPECT_LT(timer.elapsed(), 4000);
    EXPECT_TRUE(shell->finished);
    EXPECT_EQ(shell->chosen, std::nullopt);
    shell.reset();
    // Whatever the task left queued for the main thread finds nobody.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(replies.count(), 0);
}

// An instance that takes the connection but never answers (its main thread busy) is still a
// running instance: the second start hears that it is unreachable and ends.
TEST_F(Desktop, AnInstanceThatDoesNotAnswerIsUnreachableAndKeepsItsSocket) {
    DataFolder data;
    QTemporaryDir sockets;
    ASSERT_TRUE(data.dir.isValid() && sockets.isValid());
    const QString folder = sockets.filePath(QStringLiteral("quenby-silent"));
    ASSERT_TRUE(QDir().mkdir(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    const QString path = folder + QStringLiteral("/socket");
    HeldLock running(data);
    ASSERT_GE(running.fd, 0);
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(path));
    name_socket(data, QFile::encodeName(path) + "\n");

    SingleInstance second(data.path(), {});
    EXPECT_EQ(second.claim({QStringLiteral("quenby"), QStringLiteral("tel:1")}, QStringLiteral("/"), 300),
              SingleInstance::Start::unreachable);
    // The socket is still the silent instance's: a new client reaches it.
    while (silent.waitForNewConnection(200)) delete silent.nextPendingConnection();
    QLocalSocket probe;
    probe.connectToServer(path);
    ASSERT_TRUE(probe.waitForConnected(2000));
    EXPECT_TRUE(silent.waitForNewConnection(5000));
}

}  // namespace
}  // namespace quenby::desktop
