// A shell that writes down what the back end asks of the desktop, for tests of the event sink
// and start-up without Qt.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.h"
#include "lib/shell.h"

namespace quenby::test {

// Each window operation goes into both calls and sequence under one mutex. Emits go into sequence
// only, so sequence shows where emits fell between window operations.
class NotingWindow final : public MainWindow {
public:
    std::vector<std::string> calls;  // in the order asked
    // The window operations and the shell's emits ("emit <event>") together, in the order asked.
    std::vector<std::string> sequence;
    void show() override { note("show"); }
    void hide() override { note("hide"); }
    void unminimize() override { note("unminimize"); }
    void set_focus() override { note("set_focus"); }
    void set_always_on_top(bool on) override { note(on ? "on_top(true)" : "on_top(false)"); }
    void request_attention(bool critical) override { note(critical ? "attention(critical)" : "attention(info)"); }
    void cancel_attention() override { note("cancel_attention"); }
    // Returns the calls and leaves the list empty in one step under the lock, so the next take
    // sees only later calls.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls, {});
    }
    std::vector<std::string> take_sequence() {
        std::lock_guard lock(mutex_);
        return std::exchange(sequence, {});
    }
    void note_emit(std::string_view event) {
        std::lock_guard lock(mutex_);
        sequence.push_back("emit " + std::string(event));
    }

private:
    // The copy goes into sequence before the move into calls. In the other order, sequence would
    // get the moved-from string.
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        sequence.push_back(call);
        calls.push_back(std::move(call));
    }
    std::mutex mutex_;
};

class NotingShell final : public Shell {
public:
    struct Emitted {
        std::string event;
        std::string payload;
        bool operator==(const Emitted&) const = default;
    };

    bool has_window = true;
    NotingWindow window;
    std::unique_ptr<AppState> managed;
    std::vector<Emitted> emitted;
    std::vector<int> exits;

    // When has_window is false there is no main window, and callers receive nullptr.
    MainWindow* main_window() override { return has_window ? &window : nullptr; }
    // Emits are recorded in the window's sequence first and then in emitted, under the shell's own
    // mutex.
    void emit(std::string_view event, std::string payload) override {
        window.note_emit(event);
        std::lock_guard lock(mutex_);
        emitted.push_back({std::string(event), std::move(payload)});
    }
    void exit(int code) override { exits.push_back(code); }
    AppState* state() override { return managed.get(); }
    // Runs the work at once on the calling thread, so anything passed to the blocking pool is done
    // before the call returns.
    void run_blocking(std::function<void()> work) override { work(); }
    std::optional<std::string> pick_file(const FileDialog&) override { return std::nullopt; }

private:
    std::mutex mutex_;
};

}  // namespace quenby::test
