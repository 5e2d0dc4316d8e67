// A desktop shell without a desktop: it records what the back end asks of it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/shell.h"

namespace quenby::test {

// Stands in for the desktop shell: exit codes and file dialogs are recorded under one mutex, so
// pool threads and the test thread can share an instance, and pick_file answers the choice last
// set, the same for every dialog until set_choice changes it.
class FakeShell : public Shell {
public:
    MainWindow* main_window() override { return nullptr; }
    void emit(std::string_view, std::string) override {}
    void exit(int code) override {
        const std::lock_guard lock(mutex_);
        exits_.push_back(code);
    }
    AppState* state() override { return nullptr; }
    // The work runs on the calling thread, so the caller waits until it has finished.
    void run_blocking(std::function<void()> work) override { work(); }
    std::optional<std::string> pick_file(const FileDialog& dialog) override {
        const std::lock_guard lock(mutex_);
        dialogs_.push_back(dialog);
        return choice_;
    }

    // What the next dialog answers.
    void set_choice(std::optional<std::string> choice) {
        const std::lock_guard lock(mutex_);
        choice_ = std::move(choice);
    }
    // A copy taken under the lock, so the test can read it while other threads keep recording.
    std::vector<int> exits() const {
        const std::lock_guard lock(mutex_);
        return exits_;
    }
    std::vector<FileDialog> dialogs() const {
        const std::lock_guard lock(mutex_);
        return dialogs_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> exits_;
    std::vector<FileDialog> dialogs_;
    std::optional<std::string> choice_;
};

}  // namespace quenby::test
