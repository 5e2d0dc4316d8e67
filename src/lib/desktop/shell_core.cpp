#include "lib/desktop/shell_core.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <unistd.h>

#include <string>
#include <thread>

#include "common/io.h"
#include "common/output.h"

namespace quenby::desktop {

namespace {

// `line` with its line end; nothing for no line.
std::string as_line(std::string_view line) { return line.empty() ? std::string() : std::string(line) + "\n"; }

// How long the last lines get to reach a stream that takes them, before the process ends.
constexpr std::chrono::milliseconds kLastLinesBound{300};

// Writes `text` on the standard error stream, never through stdio's stream, whose lock a stuck
// thread may hold, and never waiting for a stream that does not take it (a pipe nobody reads
// keeps nothing from ending), and ends the process.
[[noreturn]] void end_with(int code, std::string_view text) {
    if (output::process_writer() != nullptr) {
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (!text.empty()) output::line(output::Stream::err, text, true);
        (void)output::drain(kLastLinesBound);
    } else {
        (void)write_without_waiting(STDERR_FILENO, text);
    }
    ::_exit(code);
}

}  // namespace

ShellCore::ShellCore() {
    bridge_ = new Bridge(
        [this](std::string_view command, std::string_view args, std::function<void(bool, std::string)> answer) {
            dispatch(command, args, std::move(answer));
        },
        this);
}

ShellCore::~ShellCore() {
    // The subclass's end_network_work is gone by now: it ran when the exit began, or the
    // subclass ended the tasks itself.
    {
        const std::lock_guard lock(exit_->mutex);
        exit_->begun = true;
    }
    exit_->changed.notify_all();
    bridge_->close();
    pool_.waitForDone();
}

void ShellCore::emit(std::string_view event, std::string payload_json) {
    QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
    QString payload = QString::fromStdString(payload_json);
    bridge_->post([name = std::move(name), payload = std::move(payload)](Bridge& b) { b.deliver(name, payload); });
}

void ShellCore::exit(int code) {
    Q_EMIT exitRequested(code);
    begin_exit();
    QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void ShellCore::begin_exit() {
    {
        const std::lock_guard lock(exit_->mutex);
        if (exit_->begun) return;
        exit_->begun = true;
    }
    exit_->changed.notify_all();
    bridge_->close();
    end_network_work();
    Q_EMIT exitBegun();
}

void ShellCore::run_blocking(std::function<void()> work) {
    {
        const std::lock_guard lock(exit_->mutex);
        if (exit_->begun) return;
    }
    pool_.start(std::move(work));
}

std::optional<std::string> ShellCore::pick_file(const FileDialog& dialog) {
    if (QThread::currentThread() == qApp->thread()) return std::nullopt;
    struct Choice {
        bool done = false;
        std::optional<std::string> path;
    };
    // Shared with the main thread's part, which may still run after this caller gave up.
    auto choice = std::make_shared<Choice>();
    {
        const std::lock_guard lock(exit_->mutex);
        if (exit_->begun) return std::nullopt;
    }
    QMetaObject::invokeMethod(
        this,
        [this, exit = exit_, choice, dialog] {
            {
                const std::lock_guard lock(exit->mutex);
                if (exit->begun) return;
            }
            std::optional<std::string> path = show_file_dialog(dialog);
            {
                const std::lock_guard lock(exit->mutex);
                choice->done = true;
                choice->path = std::move(path);
            }
            exit->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(exit_->mutex);
    exit_->changed.wait(lock, [&] { return choice->done || exit_->begun; });
    if (exit_->begun) return std::nullopt;
    return choice->path;
}

void ShellCore::end_tasks() {
    begin_exit();
    pool_.waitForDone();
}

void ShellCore::finish_exit(int code, std::function<void()> shut_engine_down, const std::function<void()>& close_down,
                            ExitBounds bounds) {
    // From here on nothing may keep the process, and with it the instance's lock, for long: a
    // task, the close-down or the toolkit's teardown that never ends is cut short with the rest.
    end_process_within(code, bounds.whole(), kExitDidNotFinish);
    if (run_within(std::move(shut_engine_down), bounds.engine)) {
        end_tasks();
        close_down();
        return;
    }
    // Said at once, so that it is said whatever hangs next; never waited for.
    if (output::process_writer() != nullptr) {
        output::line(output::Stream::err, kEngineDidNotStop, true);
    } else {
        (void)write_without_waiting(STDERR_FILENO, as_line(kEngineDidNotStop));
    }
    // The engine's thread may hold the engine lock for ever, and a task waiting for it with it:
    // the tasks that do not need the engine end and save what they save, the others are left.
    begin_exit();
    const auto tasks = std::chrono::duration_cast<std::chrono::milliseconds>(bounds.tasks).count();
    pool_.waitForDone(static_cast<int>(tasks));
    close_down();
    end_process_now(code);
}

bool run_within(std::function<void()> step, std::chrono::milliseconds bound) {
    struct Run {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    auto run = std::make_shared<Run>();
    std::thread thread([run, step = std::move(step)] {
        step();
        {
            const std::lock_guard lock(run->mutex);
            run->done = true;
        }
        run->ended.notify_all();
    });
    bool done = false;
    {
        std::unique_lock lock(run->mutex);
        done = run->ended.wait_for(lock, bound, [&] { return run->done; });
    }
    if (done) {
        thread.join();
    } else {
        thread.detach();
    }
    return done;
}

void end_process_now(int code, std::string_view line) { end_with(code, as_line(line)); }

void end_process_within(int code, std::chrono::milliseconds bound, std::string_view line) {
    // The line is made now: nothing is allocated when the bound passes.
    std::thread([code, bound, text = as_line(line)] {
        std::this_thread::sleep_for(bound);
        end_with(code, text);
    }).detach();
}

}  // namespace quenby::desktop
