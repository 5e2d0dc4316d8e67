// SIGTERM (a session's logout, `kill`), SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal
// closed) end the phone the way Ctrl+Q does: its accounts unregister, its calls end and its
// folders are cleaned up, within the exit's bound.
#pragma once

#include <QObject>

#include <functional>

namespace quenby::desktop {

// Catches the three signals from now on: each only notes that it came. First thing in main,
// before any thread starts, so no thread is ended by them.
void catch_quit_signals();

// Calls `quit` on the event loop of `context`'s thread once one of those signals has come (at
// once if one came before); once.
void on_quit_signal(QObject* context, std::function<void()> quit);

}  // namespace quenby::desktop
