// What the back end needs of the desktop shell, without naming the toolkit. The Qt shell
// implements it; tests use small fakes. Every operation may be called from any thread: window
// work and emits are handed to the main thread in the order they were asked for, and none of
// them waits for the main thread, so an engine thread that holds the engine lock can call them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenby {

struct AppState;

// The web-view window labelled "main". Failures of these operations are ignored.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
    virtual void set_always_on_top(bool on_top) = 0;
    // critical: the strong, lasting kind of request; else the informational kind.
    virtual void request_attention(bool critical) = 0;
    virtual void cancel_attention() = 0;
};

// A native file dialog. Filters are a display name and the file extensions it admits.
struct FileDialog {
    enum class Kind { open, save } kind = Kind::open;
    std::string title;
    std::string proposed_name;  // save dialogs only; may be empty
    std::string filter_name;    // e.g. "JSON"
    std::vector<std::string> filter_extensions;  // e.g. {"json"}
};

class Shell {
public:
    virtual ~Shell() = default;

    // The main window, or null when there is none.
    virtual MainWindow* main_window() = 0;
    // Sends an event to every web view of the application; payload is compact JSON text.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Asks the event loop to end with this exit code; the exit hook then shuts the engine down.
    virtual void exit(int code) = 0;
    // The managed state; null until start-up has stored it.
    virtual AppState* state() = 0;
    // Runs work on the asynchronous runtime's blocking pool.
    virtual void run_blocking(std::function<void()> work) = 0;
    // Shows a native file dialog on the main thread and waits for the user's choice. Must be
    // called from a pool thread, never from the main thread. Null when cancelled.
    virtual std::optional<std::string> pick_file(const FileDialog& dialog) = 0;
};

}  // namespace quenby
