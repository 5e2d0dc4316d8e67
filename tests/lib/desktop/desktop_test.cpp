#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/desktop/bridge.h"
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
};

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

    std::atomic<bool> handed{false};
    std::atomic<bool> finished{false};
    std::thread second([&] {
        SingleInstance other(path);
        handed = other.hand_over({QStringLiteral("quenby"), QStringLiteral("sip:a@b")}, QStringLiteral("/tmp")) ==
                 SingleInstance::HandOver::handed;
        finished = true;
    });
    // The first instance runs its loop while the second waits for the answer.
    const bool answered = spin_until([&] { return finished.load(); });
    second.join();
    ASSERT_TRUE(answered);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(handed);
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
