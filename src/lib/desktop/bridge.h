// The one object the page reaches over the web channel: commands by name and the event
// subscription, nothing else. Lives on the main thread.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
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

    // Main thread: sends an event to the page when it listens for it.
    void deliver(const QString& name, const QString& payload_json);
    // Main thread: a new document replaces the old one; its subscriptions and pending answers
    // are forgotten.
    void reset();

public Q_SLOTS:
    void invoke(int request, const QString& command, const QString& args_json);
    void listen(int request, const QString& name);
    void unlisten(const QString& name);

Q_SIGNALS:
    void reply(int request, bool ok, const QString& text);
    void eventEmitted(const QString& name, const QString& payload_json);

private:
    void answer(std::uint64_t generation, int request, bool ok, const QString& text);

    Dispatch dispatch_;
    QHash<QString, int> subscriptions_;
    std::uint64_t generation_ = 0;
};

// The script the page gets before its own: the web channel client and window.__QUENBY__.
QString bridge_bootstrap_script();

}  // namespace quenby::desktop
