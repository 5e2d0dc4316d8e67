#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

    // A start on a thread of its own hands `arguments` over to the instance at `path` while this
    // thread runs its loop; none when it did not end in time.
    static std::optional<SingleInstance::HandOver> hand_over_meanwhile(
        const QString& path, const QStringList& arguments, const QString& working_directory = QStringLiteral("/")) {
        std::atomic<bool> finished{false};
        SingleInstance::HandOver result{};
        std::thread start([&] {
            SingleInstance other(path);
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
    ASSERT_TRUE(name.ready()) << name.output().toStdString()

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

// The socket's path always fits a socket address: the runtime folder's own when it fits, else a
// short name in the user's private folder, one for each runtime folder.
TEST_F(Desktop, TheSocketPathFitsASocketAddress) {
    const QString name = QStringLiteral("/org.quenby.softphone.sock");
    const auto folder_of = [&](qsizetype socket_length) {
        QString folder = QStringLiteral("/run/user/");
        while (folder.size() + name.size() < socket_length) folder += QLatin1Char('x');
        return folder;
    };
    struct Case {
        qsizetype own_length;
        bool own;
    } cases[] = {{40, true}, {kMaxSocketPathBytes, true}, {kMaxSocketPathBytes + 1, false}, {200, false}, {4000, false}};
    QStringList fallbacks;
    for (const Case& c : cases) {
        const QString folder = folder_of(c.own_length);
        const QString path = SingleInstance::socket_path_for(folder, QStringLiteral("/tmp/quenby-1234"));
        SCOPED_TRACE(path.toStdString());
        EXPECT_LE(QFile::encodeName(path).size(), kMaxSocketPathBytes);
        if (c.own) {
            EXPECT_EQ(path, folder + name);
        } else {
            EXPECT_TRUE(path.startsWith(QStringLiteral("/tmp/quenby-1234/")));
            EXPECT_TRUE(path.endsWith(QStringLiteral(".sock")));
            EXPECT_EQ(path, SingleInstance::socket_path_for(folder, QStringLiteral("/tmp/quenby-1234")));
            fallbacks << path;
        }
    }
    fallbacks.removeDuplicates();
    EXPECT_EQ(fallbacks.size(), 3);

    // With runtime folders whose own socket path is 106, 107, 108 and 130 bytes long a start
    // listens and a second start hands over; past the toolkit's limit through the short name.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const qsizetype own_length : {qsizetype(106), qsizetype(107), qsizetype(108), qsizetype(130)}) {
        const QString runtime =
            dir.path() + QLatin1Char('/') +
            QString(own_length - name.size() - QFile::encodeName(dir.path()).size() - 1, QLatin1Char('r'));
        SCOPED_TRACE(own_length);
        ASSERT_EQ(QFile::encodeName(runtime + name).size(), own_length);
        ASSERT_TRUE(QDir().mkpath(runtime));
        ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString path = SingleInstance::default_socket_path();
        const QString lock = SingleInstance::default_lock_path();
        qputenv("XDG_RUNTIME_DIR", saved);
        EXPECT_TRUE(lock.startsWith(runtime + QLatin1Char('/')));
        EXPECT_EQ(path == runtime + name, own_length <= kMaxSocketPathBytes);
        std::vector<QStringList> received;
        SingleInstance first(path, lock);
        ASSERT_TRUE(first.listen([&](const QStringList& arguments, const QString&) { received.push_back(arguments); }));
        EXPECT_EQ(hand_over_meanwhile(path, {QStringLiteral("quenby"), QStringLiteral("tel:777")}),
                  SingleInstance::HandOver::handed);
        ASSERT_EQ(received.size(), 1u);
        first.stop();
        EXPECT_FALSE(QFile::exists(path));
    }
}

// The private folder of the short socket names: made 0700; kept when it is the user's own
// folder (narrowed to 0700); refused when it is a link, a file or someone else's.
TEST_F(Desktop, ThePrivateFolderIsTheUsersAlone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto mode_of = [](const QString& path) {
        struct stat status {};
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    };
    const QString made = dir.filePath(QStringLiteral("made"));
    EXPECT_TRUE(SingleInstance::make_private_folder(made));
    EXPECT_EQ(mode_of(made), 0700);
    EXPECT_TRUE(SingleInstance::make_private_folder(made));

    const QString wide = dir.filePath(QStringLiteral("wide"));
    ASSERT_TRUE(QDir().mkdir(wide));
    ASSERT_EQ(::chmod(QFile::encodeName(wide).constData(), 0777), 0);
    EXPECT_TRUE(SingleInstance::make_private_folder(wide));
    EXPECT_EQ(mode_of(wide), 0700);

    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(made, link));
    EXPECT_FALSE(SingleInstance::make_private_folder(link));

    const QString file = dir.filePath(QStringLiteral("file"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(SingleInstance::make_private_folder(file));

    const QString foreign = dir.filePath(QStringLiteral("foreign"));
    ASSERT_TRUE(QDir().mkdir(foreign));
    if (::chown(QFile::encodeName(foreign).constData(), ::getuid() + 1, static_cast<gid_t>(-1)) == 0) {
        EXPECT_FALSE(SingleInstance::make_private_folder(foreign));
    }
}

// A start never connects to, listens in, or takes its lock from a folder another user made
// first, whether that is the private folder of the short socket names or the runtime folder:
// another user listening at the predictable name hears nothing. Without a private folder for the
// socket the phone still starts, and a second start ends without handing its link anywhere.
TEST_F(Desktop, NothingGoesToAFolderOfAnotherUser) {
    SharedFolder shared;
    ASSERT_TRUE(shared.dir.isValid());
    QTemporaryDir own;
    ASSERT_TRUE(own.isValid());
    // A runtime folder of the user's whose own socket path is too long for a socket address.
    QString runtime = own.filePath(QStringLiteral("runtime"));
    while (QFile::encodeName(runtime).size() <= kMaxSocketPathBytes) runtime += QStringLiteral("/runtime-folder");
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    const QString taken = shared.path(QStringLiteral("quenby-taken"));
    const QString record = shared.path(QStringLiteral("record"));
    START_OTHER_USER(other, {QStringLiteral("folder"), taken, QStringLiteral("777"), QStringLiteral("folder"),
                             shared.path(QStringLiteral("runtime-taken")), QStringLiteral("777"), QStringLiteral("listen"),
                             SingleInstance::socket_path_for(runtime, taken), record});
    const QString mine = shared.path(QStringLiteral("quenby-mine"));
    ASSERT_TRUE(QDir().mkdir(mine));
    const QString linked = shared.path(QStringLiteral("quenby-linked"));
    ASSERT_TRUE(QFile::link(mine, linked));

    // Where the socket and the lock go.
    struct Case {
        const char* what;
        QString runtime;
        QString private_folder;
        QString socket;
        QString lock;
    } cases[] = {
        {"the private folder is another user's", runtime, taken, QString(), runtime + "/org.quenby.softphone.lock"},
        {"the private folder is a link to the user's own", runtime, linked, QString(), runtime + "/org.quenby.softphone.lock"},
        {"the runtime folder is another user's", shared.path(QStringLiteral("runtime-taken")), mine,
         mine + "/org.quenby.softphone.sock", mine + "/org.quenby.softphone.lock"},
        {"both are another user's", shared.path(QStringLiteral("runtime-taken")), taken, QString(), QString()},
        {"the private folder is the user's", runtime, mine, SingleInstance::socket_path_for(runtime, mine),
         runtime + "/org.quenby.softphone.lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SingleInstance::Places places = SingleInstance::places_for(c.runtime, c.private_folder);
        EXPECT_EQ(places.socket, c.socket);
        EXPECT_EQ(places.lock, c.lock);
        if (c.socket.isEmpty()) {
            EXPECT_EQ(places.refused, c.private_folder);
        }
    }
    EXPECT_EQ(owner_of(taken), OtherUser::kUid);

    // The phone starts without a socket; a second start, whose link has nowhere to go, ends.
    const SingleInstance::Places places = SingleInstance::places_for(runtime, taken);
    SingleInstance first(places.socket, places.lock);
    ASSERT_EQ(first.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
    EXPECT_EQ(first.serve({QStringLiteral("quenby")}, QStringLiteral("/"), [](const QStringList&, const QString&) {}, 300),
              SingleInstance::Start::no_listen);
    SingleInstance second(places.socket, places.lock);
    EXPECT_EQ(second.claim({QStringLiteral("quenby"), QStringLiteral("sip:+15551234567")}, QStringLiteral("/tmp"), 300),
              SingleInstance::Start::unreachable);
    EXPECT_EQ(read_file(record), QByteArray());
    // The other user's socket is still theirs: nothing took its place.
    EXPECT_EQ(owner_of(SingleInstance::socket_path_for(runtime, taken)), OtherUser::kUid);
}

// Before anything is written to it, the peer of a hand-over must run as the same user, wherever
// its socket lives; an instance likewise ignores a start of another user (one that could reach
// its socket at all). A start that finds another user's listener becomes the phone itself.
TEST_F(Desktop, HandOversAreBetweenProcessesOfOneUser) {
    SharedFolder shared;
    ASSERT_TRUE(shared.dir.isValid());
    QTemporaryDir own;
    ASSERT_TRUE(own.isValid());
    const QString path = shared.path(QStringLiteral("app.sock"));
    const QString record = shared.path(QStringLiteral("record"));
    const QString lock = own.filePath(QStringLiteral("app.lock"));
    std::vector<QStringList> received;
    const auto receive = [&](const QStringList& arguments, const QString&) { received.push_back(arguments); };
    {
        START_OTHER_USER(other, {QStringLiteral("listen"), path, record});
        SingleInstance start(path, lock);
        EXPECT_EQ(start.hand_over({QStringLiteral("quenby"), QStringLiteral("sip:+15551234567")}, QStringLiteral("/tmp")),
                  SingleInstance::HandOver::foreign);
        EXPECT_EQ(start.claim({QStringLiteral("quenby"), QStringLiteral("tel:1")}, QStringLiteral("/"), 300),
                  SingleInstance::Start::instance);
        EXPECT_EQ(start.serve({QStringLiteral("quenby")}, QStringLiteral("/"), receive, 300), SingleInstance::Start::instance);
        EXPECT_EQ(read_file(record), QByteArray());
    }

    // The instance there now is this user's: another user's start (able to open the socket) is
    // cut off unheard, while one of the same user hands over.
    SingleInstance running(path);
    ASSERT_TRUE(running.listen(receive));
    const QString message = shared.path(QStringLiteral("message"));
    {
        QFile file(message);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(SingleInstance::encode({QStringLiteral("quenby"), QStringLiteral("tel:666")}, QStringLiteral("/")));
    }
    {
        START_OTHER_USER(sender, {QStringLiteral("keep-dac"), QStringLiteral("send"), path, message});
        EXPECT_TRUE(sender.output().contains("answer none")) << sender.output().toStdString();
    }
    EXPECT_TRUE(received.empty());

    EXPECT_EQ(hand_over_meanwhile(path, {QStringLiteral("quenby"), QStringLiteral("tel:777")}),
              SingleInstance::HandOver::handed);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (QStringList{QStringLiteral("quenby"), QStringLiteral("tel:777")}));
}

// Without a runtime folder from the toolkit (XDG_RUNTIME_DIR unset, and its fallback in the
// temporary folder made first by another user), the lock and the socket go to the user's private
// folder: another user holding the lock, or listening, at names in the temporary folder changes
// nothing. A lock file that cannot be opened, or is not a regular file of the user's own, never
// counts as held: the start ends, and two starts of the user never both become phones.
TEST_F(Desktop, TheLockIsTheUsersOwnFile) {
    SharedFolder shared;
    ASSERT_TRUE(shared.dir.isValid());
    const QString record = shared.path(QStringLiteral("record"));
    const struct passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    // The toolkit's own fallback for the runtime folder, made first by the other user.
    START_OTHER_USER(other, {QStringLiteral("folder"),
                             shared.path(QStringLiteral("runtime-") + QString::fromLocal8Bit(account->pw_name)),
                             QStringLiteral("700"),
                             QStringLiteral("lock"), shared.path(QStringLiteral("org.quenby.softphone.lock")),
                             QStringLiteral("666"), QStringLiteral("listen"),
                             shared.path(QStringLiteral("org.quenby.softphone.sock")), record});
    {
        const QByteArray saved_runtime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray saved_temp = qgetenv("TMPDIR");
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(shared.dir.path()));
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        const QString path = SingleInstance::default_socket_path();
        const QString lock = SingleInstance::default_lock_path();
        qputenv("XDG_RUNTIME_DIR", saved_runtime);
        qputenv("TMPDIR", saved_temp);
        EXPECT_EQ(runtime, QString());
        const QString private_folder = QStringLiteral("/tmp/quenby-%1").arg(::getuid());
        EXPECT_EQ(path, private_folder + QStringLiteral("/org.quenby.softphone.sock"));
        EXPECT_EQ(lock, private_folder + QStringLiteral("/org.quenby.softphone.lock"));
        SingleInstance first(path, lock);
        EXPECT_EQ(first.claim({QStringLiteral("quenby"), QStringLiteral("sip:+15551234567")}, QStringLiteral("/tmp"), 300),
                  SingleInstance::Start::instance);
        EXPECT_EQ(read_file(record), QByteArray());
    }

    // Lock files that guard nothing.
    QTemporaryDir own;
    ASSERT_TRUE(own.isValid());
    const QString mine = own.filePath(QStringLiteral("mine.lock"));
    {
        QFile file(mine);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString link = own.filePath(QStringLiteral("link.lock"));
    ASSERT_TRUE(QFile::link(mine, link));
    const QString folder = own.filePath(QStringLiteral("folder.lock"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString pipe = own.filePath(QStringLiteral("pipe.lock"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString foreign = shared.path(QStringLiteral("org.quenby.softphone.lock"));  // held by the other user
    const QString foreign_free = shared.path(QStringLiteral("free.lock"));
    {
        QFile file(foreign_free);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::chown(QFile::encodeName(foreign_free).constData(), OtherUser::kUid, OtherUser::kUid), 0);
    for (const QString& path : {link, folder, pipe, foreign, foreign_free}) {
        SCOPED_TRACE(path.toStdString());
        SingleInstance first(own.filePath(QStringLiteral("app.sock")), path);
        SingleInstance second(own.filePath(QStringLiteral("app.sock")), path);
        EXPECT_EQ(first.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::no_lock);
        EXPECT_EQ(second.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::no_lock);
        EXPECT_FALSE(first.lock_problem().isEmpty());
    }
    // No private folder for either.
    SingleInstance nowhere{QString(), QString()};
    EXPECT_EQ(nowhere.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::no_lock);
    EXPECT_EQ(nowhere.serve({QStringLiteral("quenby")}, QStringLiteral("/"), [](const QStringList&, const QString&) {}, 300),
              SingleInstance::Start::no_listen);
    // The user's own file: one start holds it, the other waits and ends.
    SingleInstance first(own.filePath(QStringLiteral("app.sock")), mine);
    SingleInstance second(own.filePath(QStringLiteral("app.sock")), mine);
    EXPECT_EQ(first.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
    EXPECT_EQ(second.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::unreachable);
}

// An instance on its way out takes no hand-over: a start that finds it waits until its process
// ends (its lock goes) and then becomes the instance. A lock held by a process that never
// answers ends the wait, bounded, as unreachable.
TEST_F(Desktop, AStartWaitsForAnInstanceOnItsWayOut) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("app.sock"));
    const QString lock = dir.filePath(QStringLiteral("app.lock"));
    // The running instance's process, as far as its lock goes.
    int held = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    std::vector<QStringList> received;
    SingleInstance running(path, lock);
    ASSERT_TRUE(running.listen([&](const QStringList& arguments, const QString&) { received.push_back(arguments); }));

    // While it runs, a start hands over to it.
    std::atomic<bool> finished{false};
    SingleInstance::Start start{};
    std::thread live([&] {
        SingleInstance other(path, lock);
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
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(received.size(), 1u);

    // A start now waits while the process lives on, and becomes the instance when it ends.
    finished = false;
    // A Qt thread: the instance it becomes makes a socket notifier there.
    std::unique_ptr<QThread> waiting(QThread::create([&] {
        SingleInstance other(path, lock);
        start = other.claim({QStringLiteral("quenby"), QStringLiteral("tel:3")}, QStringLiteral("/"), 30000);
        if (start == SingleInstance::Start::instance) {
            start = other.serve({}, QStringLiteral("/"), [](const QStringList&, const QString&) {}, 5000);
        }
        finished = true;
    }));
    waiting->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(finished);
    ::close(held);  // the old process ends
    ASSERT_TRUE(spin_until([&] { return finished.load(); }));
    waiting->wait();
    EXPECT_EQ(start, SingleInstance::Start::instance);
    EXPECT_EQ(received.size(), 1u);

    // The new instance holds the lock for its process's life: a start meanwhile, with no socket
    // to reach, waits its bounded time and then ends as unreachable.
    QFile::remove(path);
    SingleInstance late(path, lock);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(late.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::unreachable);
    EXPECT_GE(timer.elapsed(), 300);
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

TEST_F(Desktop, ASecondStartHandsItsArgumentsToTheFirstAndAStaleSocketIsReplaced) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("app.sock"));
    {
        QFile stale(path);  // left behind by an instance that died
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance nobody(path);
    EXPECT_EQ(nobody.hand_over({QStringLiteral("quenby")}, QStringLiteral("/")), SingleInstance::HandOver::no_instance);

    std::vector<QStringList> received;
    SingleInstance first(path);
    ASSERT_TRUE(first.listen([&](const QStringList& arguments, const QString&) { received.push_back(arguments); }));

    // The first instance runs its loop while the second waits for the answer.
    EXPECT_EQ(hand_over_meanwhile(path, {QStringLiteral("quenby"), QStringLiteral("sip:a@b")}, QStringLiteral("/tmp")),
              SingleInstance::HandOver::handed);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (QStringList{QStringLiteral("quenby"), QStringLiteral("sip:a@b")}));

    // A start that could not hand over in time never takes the live socket away.
    SingleInstance late(path);
    EXPECT_FALSE(late.listen([](const QStringList&, const QString&) {}));

    // A client announcing more than the cap is cut off and nothing is handed on.
    QLocalSocket flood;
    flood.connectToServer(path);
    ASSERT_TRUE(flood.waitForConnected(2000));
    QByteArray header(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(kMaxHandOverBytes) + 1, header.data());
    flood.write(header + QByteArray(64, 'x'));
    flood.flush();
    EXPECT_TRUE(spin_until([&] { return flood.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_EQ(received.size(), 1u);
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
// running instance: the second start hears that it is unreachable and does not take its place.
TEST_F(Desktop, AnInstanceThatDoesNotAnswerIsUnreachableAndKeepsItsSocket) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("app.sock"));
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(path));

    SingleInstance second(path);
    EXPECT_EQ(second.hand_over({QStringLiteral("quenby"), QStringLiteral("tel:1")}, QStringLiteral("/")),
              SingleInstance::HandOver::unreachable);
    EXPECT_FALSE(second.listen([](const QStringList&, const QString&) {}));
    // The socket is still the silent instance's: a new client reaches it.
    while (silent.waitForNewConnection(200)) delete silent.nextPendingConnection();
    QLocalSocket probe;
    probe.connectToServer(path);
    ASSERT_TRUE(probe.waitForConnected(2000));
    EXPECT_TRUE(silent.waitForNewConnection(5000));
}

}  // namespace
}  // namespace quenby::desktop
