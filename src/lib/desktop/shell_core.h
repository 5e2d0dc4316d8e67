// The half of the Qt shell that needs no web engine: the bridge the page talks to, the blocking
// pool the asynchronous commands run on, the file dialog asked from a pool thread, and the exit.
#pragma once

#include <QObject>
#include <QThreadPool>

#include <chrono>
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

// How long the exit waits for the SIP engine's shutdown. pjsua's own shutdown waits at most
// 2 s for withdrawn presence publications and then at most 4 s for unregistrations (at least
// 1 s in all) before it destroys the stack; the rest is margin for a slow, busy machine.
inline constexpr std::chrono::milliseconds kEngineStopBound{8000};
// How long the blocking pool's tasks then get to end when the engine has not stopped: a task
// that waits for the engine would wait for ever, the others end within moments.
inline constexpr std::chrono::milliseconds kTaskEndBound{2000};
// How long the close-down (the tray, the page and the web engine) and whatever follows it get
// after those two bounds. The exit as a whole, from its first wait to the end of the process,
// thus takes at most the three together, well inside the 15 s a new start waits for the lock.
inline constexpr std::chrono::milliseconds kCloseDownBound{2000};
// How long the toolkit's own teardown, after the shell has closed down, may take before the
// process ends anyway: it waits for host lookups of Qt Network that nothing can cut short (as
// long as 30 s with three silent name servers). It takes some 30 ms otherwise.
inline constexpr std::chrono::milliseconds kTeardownBound{1000};

// Written on the standard error stream when the exit goes on without the engine.
inline constexpr std::string_view kEngineDidNotStop = "the SIP engine did not stop in time; Quenby ends without it";
// Written on the standard error stream when the exit as a whole has run out of time: something
// after the engine (a task, the close-down, the teardown) did not end.
inline constexpr std::string_view kExitDidNotFinish = "the exit did not finish in time; Quenby ends at once";

struct ExitBounds {
    std::chrono::milliseconds engine = kEngineStopBound;
    std::chrono::milliseconds tasks = kTaskEndBound;
    std::chrono::milliseconds close_down = kCloseDownBound;
    // The bound on the whole exit.
    constexpr std::chrono::milliseconds whole() const { return engine + tasks + close_down; }
};

// Runs `step` on a thread of its own and waits for it at most `bound`: true when it has ended.
// Otherwise the thread is left running (it may never end) and the caller must end the process
// before anything `step` uses goes away.
bool run_within(std::function<void()> step, std::chrono::milliseconds bound);

// Writes `line` (when not empty) on the standard error stream and ends the process at once with
// `code`, running no destructor and no exit handler. No stream is flushed and no stream's lock
// is taken: a thread stuck in one (writing to a full pipe nobody reads, say) holds its lock for
// good. The line goes straight to the stream's file descriptor.
[[noreturn]] void end_process_now(int code, std::string_view line = {});

// From now on the process ends with `code`, writing `line` as end_process_now does, after
// `bound` at the latest, wherever it is then (for an exit whose own steps cannot all be cut
// short). Any thread.
void end_process_within(int code, std::chrono::milliseconds bound, std::string_view line = {});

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
    // The exit after the event loop has ended, in this order: `shut_engine_down` on a thread of
    // its own, waited for at most `bounds.engine`; the exit begun and every task of the blocking
    // pool ended; `close_down` (the tray, the page and the web engine). When the engine has not
    // stopped by then, the line kEngineDidNotStop goes to the standard error stream, the tasks
    // get at most `bounds.tasks`, `close_down` runs and the process ends with `code` at once;
    // otherwise this returns. Whatever hangs, here or in what follows the return, the process
    // ends with `code` and the line kExitDidNotFinish once `bounds.whole()` has passed since the
    // call.
    void finish_exit(int code, std::function<void()> shut_engine_down, const std::function<void()>& close_down,
                     ExitBounds bounds = {});

Q_SIGNALS:
    // The application was asked to exit with `code` (before the exit begins); on each request.
    void exitRequested(int code);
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
