// The one object the page reaches over the web channel: commands by name and the event
// subscription, nothing else. Lives on the main thread.
#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quenby::desktop {

class Bridge : public QObject {
    Q_OBJECT
public:
    // Runs one command; `answer` may be called on any thread, exactly once is kept here.
    using Dispatch = std::function<void(std::string_view command, std::string_view args_json,
                                        std::function<void(bool ok, std::string text)> answer)>;

    explicit Bridge(Dispatch dispatch, QObject* parent = nullptr);
    ~Bridge() override;

    // Main thread: sends an event to the page when it listens for it.
    void deliver(const QString& name, const QString& payload_json);
    // Main thread: an event of this name that comes while the page does not listen for it is
    // kept, the latest one alone, and sent once the page listens for it.
    void keep_until_listened(const QString& name);
    // Main thread: a new document replaces the old one; its subscriptions and pending answers
    // are forgotten.
    void reset();
    // Any thread: the page hears nothing more. Answers still outstanding and later events are
    // dropped without touching the bridge, which may be gone by the time they come.
    void close();
    // Any thread: runs `work` on the bridge's thread, unless the bridge is closed by then.
    void post(std::function<void(Bridge&)> work);
    // Main thread: what a document hears first when it begins to listen for `name`: the payloads
    // `state` gives, read once every event queued before the subscription has been delivered.
    void set_starting_state(const QString& name, std::function<QStringList()> state);

public Q_SLOTS:
    void invoke(int request, const QString& command, const QString& args_json);
    void listen(int request, const QString& name);
    void unlisten(const QString& name);

Q_SIGNALS:
    void reply(int request, bool ok, const QString& text);
    void eventEmitted(const QString& name, const QString& payload_json);

private:
    void answer(std::uint64_t generation, int request, bool ok, const QString& text);

    // What an answer from another thread reaches: the bridge until it is closed, then nothing.
    struct Gate {
        std::mutex mutex;
        Bridge* bridge = nullptr;
    };

    Dispatch dispatch_;
    std::shared_ptr<Gate> gate_;
    QHash<QString, int> subscriptions_;
    // The events kept until the page listens, and the one waiting for each.
    QHash<QString, QString> kept_;
    QSet<QString> keep_;
    QHash<QString, std::function<QStringList()>> starting_states_;
    std::uint64_t generation_ = 0;
};

// The script the page gets before its own: the web channel client and window.__QUENBY__.
QString bridge_bootstrap_script();

}  // namespace quenby::desktop
