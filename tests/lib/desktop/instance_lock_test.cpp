// The single instance's lock at the edges of the machine: which groups may write in the data
// folder, a lock file held by another user's process (told apart at once by /proc/locks), and a
// file system without flock (this program's flock fails as such a file system's does when a case
// asks it to), where the lock is a link naming host and process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/desktop/single_instance.h"

namespace {
// The error every flock of this program fails with; 0: the system's own flock.
std::atomic<int> flock_error{0};
// The error every symlinkat fails with, as on a file system that takes no link; 0: the system's.
std::atomic<int> symlink_error{0};
}  // namespace

extern "C" int symlinkat(const char* target, int folder, const char* name) {
    if (const int error = symlink_error.load(); error != 0) {
        errno = error;
        return -1;
    }
    using Symlinkat = int (*)(const char*, int, const char*);
    static const Symlinkat real = reinterpret_cast<Symlinkat>(::dlsym(RTLD_NEXT, "symlinkat"));
    return real(target, folder, name);
}

extern "C" int flock(int fd, int operation) {
    if (const int error = flock_error.load(); error != 0) {
        errno = error;
        return -1;
    }
    using Flock = int (*)(int, int);
    static const Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

namespace quenby::desktop {
namespace {

class InstanceLock : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "instance_lock_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    void TearDown() override {
        flock_error = 0;
        symlink_error = 0;
    }
};

int mode_of(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

std::string host() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// A group-writable data folder is the user's alone only when its group is: the user's private
// group, whoever else is in the user database.
TEST(GroupOfTheDataFolder, IsTheUsersAloneOnlyWhenNoOtherAccountHasIt) {
    const uid_t alice = 1000;
    const std::vector<Account> accounts = {
        {"root", 0, 0}, {"alice", alice, 1000}, {"alice-alias", alice, 1003}, {"bob", 1001, 1001},
        {"nobody", 65534, 65534}, {"carol", 1002, 100},
    };
    struct Case {
        const char* what;
        gid_t gid;
        std::vector<std::string> members;
        bool alone;
    } cases[] = {
        {"the user's private group, nobody listed", 1000, {}, true},
        {"the user's private group, the user listed too", 1000, {"alice"}, true},
        {"a group whose one listed member is the user", 2000, {"alice"}, true},
        {"the primary group of another name of the user's", 1003, {}, true},
        {"another user's primary group", 1001, {}, false},
        {"the user's group, another user listed in it", 1000, {"bob"}, false},
        {"the user's group, the user and another listed", 1000, {"alice", "bob"}, false},
        {"a group that lists a name no account has", 2000, {"ghost"}, false},
        {"a group nobody has", 2001, {}, false},
        {"a group another user has as primary, the user listed", 100, {"alice"}, false},
        {"nogroup, nobody's primary group", 65534, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(group_is_users_alone(c.gid, c.members, accounts, alice), c.alone);
    }
    // A user the database does not know has no group of their own.
    EXPECT_FALSE(group_is_users_alone(1000, {}, accounts, 4242));
}

// The holder of a lock on one file, read from /proc/locks: granted locks only (a waiting one has
// "->"), matched by device (major and minor in hexadecimal) and inode.
TEST(LockHolder, IsReadFromProcLocksByDeviceAndInode) {
    const dev_t device = ::makedev(0x103, 0x2a);
    const std::string text =
        "1: POSIX  ADVISORY  WRITE 700 103:2a:99 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 4242 103:2a:5678 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 5000 103:2a:5678 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 800 103:2b:1234 0 EOF\n"
        "4: FLOCK  ADVISORY  READ  900 00:1f:1234 0 EOF\n"
        "5: OFDLCK ADVISORY  WRITE -1 103:2a:4321 0 EOF\n"
        "garbage\n";
    struct Case {
        const char* what;
        dev_t device;
        ino_t inode;
        std::optional<pid_t> holder;
    } cases[] = {
        {"a flock", device, 5678, 4242},
        {"a POSIX lock", device, 99, 700},
        {"the same inode on another device", ::makedev(0, 0x1f), 1234, 900},
        {"another minor number", ::makedev(0x103, 0x2b), 1234, 800},
        {"no lock on that inode", device, 1234, std::nullopt},
        {"a lock of an open file description names no process", device, 4321, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lock_holder(text, c.device, c.inode), c.holder);
    }
    EXPECT_EQ(lock_holder("", device, 5678), std::nullopt);
    EXPECT_EQ(lock_holder("2: -> FLOCK  ADVISORY  WRITE 5000 103:2a:5678 0 EOF", device, 5678), std::nullopt);
}

TEST(LinkLock, NamesHostProcessAndStartTime) {
    const LinkLockOwner owner{"build-host-7", 4321, 987654};
    EXPECT_EQ(link_lock_text(owner), "build-host-7-4321-987654");
    const auto read = parse_link_lock("build-host-7-4321-987654");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->host, "build-host-7");
    EXPECT_EQ(read->pid, 4321);
    EXPECT_EQ(read->start_time, 987654u);
    for (const char* bad : {"", "host", "host-12", "-12-34", "host--34", "host-12-", "host-x-34", "host-0-34", "host-12-3a"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_link_lock(bad));
    }
}

// Where flock fails as on a file system that locks no file, the lock is a link naming this host
// and process: a second start finds it held and hands over, the link goes with the instance, a
// link of a process that is gone is taken over, and one of another host is held.
TEST_F(InstanceLock, WithoutFlockTheLockIsALinkNamingHostAndProcess) {
    for (const int error : {ENOSYS, ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(error);
        QTemporaryDir data;
        QTemporaryDir sockets;
        ASSERT_TRUE(data.isValid() && sockets.isValid());
        const QString link = data.filePath(QLatin1String(kLinkLockName));
        flock_error = error;
        std::vector<QStringList> received;
        {
            SingleInstance first(data.path(), {sockets.path()});
            ASSERT_EQ(first.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance)
                << first.problem().toStdString();
            ASSERT_EQ(first.serve([&](const QStringList& arguments, const QString&) { received.push_back(arguments); }),
                      SingleInstance::Start::instance);
            char target[256] = {};
            ASSERT_GT(::readlink(QFile::encodeName(link).constData(), target, sizeof target - 1), 0);
            const auto owner = parse_link_lock(target);
            ASSERT_TRUE(owner) << target;
            EXPECT_EQ(owner->host, host());
            EXPECT_EQ(owner->pid, ::getpid());

            // A second start (here, of the same process) finds it held and hands over.
            std::atomic<bool> finished{false};
            SingleInstance::Start start{};
            std::thread second([&] {
                SingleInstance other(data.path(), {sockets.path()});
                start = other.claim({QStringLiteral("quenby"), QStringLiteral("tel:1")}, QStringLiteral("/"), 10000);
                finished = true;
            });
            QElapsedTimer timer;
            timer.start();
            while (!finished && timer.elapsed() < 15000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            second.join();
            EXPECT_EQ(start, SingleInstance::Start::handed);
            EXPECT_EQ(received.size(), 1u);
        }
        EXPECT_FALSE(QFileInfo(link).isSymLink()) << "the link goes with the instance";

        // A link of a process that is gone (this one, started at another time) is taken over.
        ASSERT_EQ(::symlink(link_lock_text({host(), ::getpid(), 1}).c_str(), QFile::encodeName(link).constData()), 0);
        {
            SingleInstance next(data.path(), {sockets.path()});
            EXPECT_EQ(next.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
            char target[256] = {};
            ASSERT_GT(::readlink(QFile::encodeName(link).constData(), target, sizeof target - 1), 0);
            EXPECT_NE(std::string(target), link_lock_text({host(), ::getpid(), 1}));
        }
        EXPECT_FALSE(QFileInfo(link).isSymLink());

        // One of another host cannot be checked: it is held, and the start ends after its wait.
        ASSERT_EQ(::symlink(link_lock_text({"elsewhere.example", 1, 1}).c_str(), QFile::encodeName(link).constData()), 0);
        SingleInstance other_host(data.path(), {sockets.path()});
        EXPECT_EQ(other_host.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::unreachable);
        EXPECT_TRUE(other_host.problem().startsWith(
            QStringLiteral("its lock %1 names a process on the host elsewhere.example; ").arg(link)))
            << other_host.problem().toStdString();
        EXPECT_TRUE(QFileInfo(link).isSymLink());
    }
}

// Where neither a lock nor a link can be made, the start still becomes the phone, saying that a
// second one cannot be prevented; it still listens for starts that find it.
TEST_F(InstanceLock, WithoutFlockOrLinksTheStartGoesOnSayingSo) {
    QTemporaryDir data;
    QTemporaryDir sockets;
    ASSERT_TRUE(data.isValid() && sockets.isValid());
    flock_error = ENOSYS;
    symlink_error = EPERM;
    SingleInstance start(data.path(), {sockets.path()});
    EXPECT_EQ(start.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::unguarded);
    EXPECT_EQ(start.problem(), QStringLiteral("the file system of %1 locks no file (Function not implemented) and takes no "
                                              "link (Operation not permitted)")
                                   .arg(data.path()));
    EXPECT_EQ(start.serve([](const QStringList&, const QString&) {}), SingleInstance::Start::instance);
    EXPECT_FALSE(start.socket_path().isEmpty());
}

// A lock file others could read lets another user's process hold its lock: told apart from a
// running phone at once (no wait for an instance), and the file is closed to others from then on.
TEST_F(InstanceLock, ALockHeldByAnotherUsersProcessIsSaidAtOnce) {
    QTemporaryDir base(QStringLiteral("/tmp/quenby-lock-XXXXXX"));
    ASSERT_TRUE(base.isValid());
    ::chmod(QFile::encodeName(base.path()).constData(), 0755);
    const QString data = base.filePath(QStringLiteral("data"));
    ASSERT_EQ(::mkdir(QFile::encodeName(data).constData(), 0755), 0);
    const QString lock = data + QLatin1Char('/') + QLatin1String(kLockFileName);
    {
        const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::fchmod(fd, 0644);
        ::close(fd);
    }
    QProcess other;
    other.start(QStringLiteral(QUENBY_OTHER_USER), {QStringLiteral("65534"), QStringLiteral("lock"), lock, QStringLiteral("644")});
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    while (!output.contains("ready\n") && timer.elapsed() < 10000 && other.state() != QProcess::NotRunning) {
        other.waitForReadyRead(20);
        output += other.readAllStandardOutput();
    }
    if (other.state() == QProcess::NotRunning && other.exitCode() == 77) GTEST_SKIP() << "no right to run a process as another user";
    ASSERT_TRUE(output.contains("ready\n")) << (output + other.readAllStandardError()).toStdString();

    SingleInstance start(data, {});
    timer.restart();
    EXPECT_EQ(start.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 5000), SingleInstance::Start::no_lock);
    EXPECT_LT(timer.elapsed(), 2000);
    const QString said = start.problem();
    EXPECT_TRUE(said.contains(QStringLiteral("is held by a process of another user"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("process %1").arg(other.processId()))) << said.toStdString();
    EXPECT_EQ(mode_of(lock), 0600);

    // Once it has let go, the start is the instance.
    other.closeWriteChannel();
    ASSERT_TRUE(other.waitForFinished(5000));
    SingleInstance later(data, {});
    EXPECT_EQ(later.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::instance);
}

// A data folder another user's group may write in is refused, saying which group.
TEST_F(InstanceLock, ADataFolderAnotherUsersGroupMayWriteInIsRefused) {
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    // nogroup is nobody's primary group wherever the user database has nobody.
    if (group_is_users_alone(65534, ::geteuid())) GTEST_SKIP() << "group 65534 is this user's own here";
    if (::chown(QFile::encodeName(data.path()).constData(), ::geteuid(), 65534) != 0) GTEST_SKIP() << "no right to give folders away";
    ASSERT_EQ(::chmod(QFile::encodeName(data.path()).constData(), 0770), 0);
    SingleInstance start(data.path(), {});
    EXPECT_EQ(start.claim({QStringLiteral("quenby")}, QStringLiteral("/"), 300), SingleInstance::Start::no_lock);
    EXPECT_TRUE(start.problem().contains(QStringLiteral("may write in it, and other users are in that group")))
        << start.problem().toStdString();
}

}  // namespace
}  // namespace quenby::desktop
