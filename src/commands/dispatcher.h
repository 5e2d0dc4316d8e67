// The page's commands: one entry point that runs a command by name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/shell.h"

namespace quenby::commands {

// Answers exactly once through reply: ok=true with the compact JSON text of the result,
// or ok=false with the error text. reply may be called on any thread.
using Reply = std::function<void(bool ok, std::string text)>;

void invoke_handler(Shell& shell, std::string_view command, std::string_view args_json, Reply reply);

}  // namespace quenby::commands
