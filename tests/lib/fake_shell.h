// A desktop shell for tests: a window that notes what it is asked, a blocking pool of plain
// threads, and a call helper that waits for the one answer of a command.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/shell.h"
#include "state/app_state.h"

namespace quenby::test {

// Leaves the lock poisoned, as a task that failed while holding it would.
template <class T>
void poison(PoisonMutex<T>& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("a task failed");
    } catch (const std::runtime_error&) {
    }
}

class FakeWindow final : public MainWindow {
public:
    void show() override { note("show"); }
    void hide() override { note("hide"); }
    void unminimize() override { note("unminimize"); }
    void set_focus() override { note("set_focus"); }
    void set_always_on_top(bool on_top) override { note(on_top ? "always_on_top(true)" : "always_on_top(false)"); }
    void request_attention(bool) override { note("request_attention"); }
    void cancel_attention() override { note("cancel_attention"); }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeShell final : public Shell {
public:
    ~FakeShell() override { join_pool(); }

    MainWindow* main_window() override { return with_window ? &window : nullptr; }
    void emit(std::string_view, std::string) override {}
    void exit(int code) override { exit_codes.push_back(code); }
    AppState* state() override { return app_state.get(); }
    void run_blocking(std::function<void()> work) override {
        std::lock_guard lock(pool_mutex_);
        pool_.emplace_back(std::move(work));
    }
    // Every dialog shown, and what the user picks in the next one (nothing: cancelled).
    std::optional<std::string> pick_file(const FileDialog& dialog) override {
        std::lock_guard lock(pool_mutex_);
        dialogs.push_back(dialog);
        return std::exchange(next_pick, std::nullopt);
    }
    std::vector<FileDialog> dialogs;
    std::optional<std::string> next_pick;

    void join_pool() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(pool_mutex_);
            threads.swap(pool_);
        }
        for (auto& t : threads) t.join();
    }

    std::unique_ptr<AppState> app_state;
    FakeWindow window;
    bool with_window = true;
    std::vector<int> exit_codes;

private:
    std::mutex pool_mutex_;
    std::vector<std::thread> pool_;
};

struct Answer {
    bool ok = false;
    std::string text;
    int replies = 0;          // how many times the command answered
    bool on_caller = false;   // answered on the thread that made the call
};

}  // namespace quenby::test
