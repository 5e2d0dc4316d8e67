// Calls a command through the dispatcher and collects its answers, as the bridge would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "commands/dispatcher.h"
#include "fake_shell.h"

namespace quenby::test {

// Runs the command, waits for the blocking pool, and reports every answer it gave.
inline Answer invoke(FakeShell& shell, std::string_view command, std::string_view args = "{}") {
    struct Collected {
        std::mutex mutex;
        Answer answer;
    };
    auto collected = std::make_shared<Collected>();
    const auto caller = std::this_thread::get_id();
    commands::invoke_handler(shell, command, args, [collected, caller](bool ok, std::string text) {
        std::lock_guard lock(collected->mutex);
        collected->answer.ok = ok;
        collected->answer.text = std::move(text);
        collected->answer.on_caller = std::this_thread::get_id() == caller;
        ++collected->answer.replies;
    });
    shell.join_pool();
    std::lock_guard lock(collected->mutex);
    return collected->answer;
}

}  // namespace quenby::test
