#include "lib/desktop/shell_core.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace quenby::desktop {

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

}  // namespace quenby::desktop
