// The half of the Qt shell that needs no web engine: the bridge the page talks to, the blocking
// pool the asynchronous commands run on, the file dialog asked from a pool thread, and the exit.
#pragma once

#include <QObject>
#include <QThreadPool>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/desktop/bridge.h"
#include "lib/shell.h"

namespace quenby::desktop {

class ShellCore : public QObject, public Shell {
    Q_OBJECT
public:
    ShellCore();
    // Drops later answers and waits for the pool's tasks; a subclass whose tasks use the network
    // calls end_tasks first.
    ~ShellCore() override;

    void emit(std::string_view event, std::string payload_json) override;
    // Begins the exit at once, then asks the event loop to end.
    void exit(int code) override;
    // Once the exit has begun, work is dropped without running.
    void run_blocking(std::function<void()> work) override;
    // Null at once when the exit has begun, and for a caller still waiting when it begins.
    std::optional<std::string> pick_file(const FileDialog& dialog) override;

    Bridge* bridge() const { return bridge_; }

    // Any thread: the application is ending. Work in flight on the network ends, the page hears
    // nothing more (answers and events are dropped), no task starts and no dialog opens.
    void begin_exit();
    // After the event loop has ended: begins the exit and waits until every task of the
    // blocking pool has ended, so that none outlives the shell, the bridge or the state.
    void end_tasks();

Q_SIGNALS:
    // Once, on the thread that began the exit.
    void exitBegun();

protected:
    // Runs one command of the page (the main thread).
    virtual void dispatch(std::string_view command, std::string_view args_json,
                          std::function<void(bool ok, std::string text)> answer) = 0;
    // Shows the native dialog (the main thread); null when cancelled.
    virtual std::optional<std::string> show_file_dialog(const FileDialog& dialog) = 0;
    // Ends the network work in flight; called once, when the exit begins.
    virtual void end_network_work() = 0;

private:
    struct ExitState {
        std::mutex mutex;
        std::condition_variable changed;
        bool begun = false;
    };

    Bridge* bridge_ = nullptr;
    std::shared_ptr<ExitState> exit_ = std::make_shared<ExitState>();
    QThreadPool pool_;
};

}  // namespace quenby::desktop
