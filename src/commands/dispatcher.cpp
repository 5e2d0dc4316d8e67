#include "commands/dispatcher.h"

#include "app_config.h"
#include "app_state.h"
#include "store/json_text.h"

namespace quenby::commands {

void invoke_handler(Shell& shell, std::string_view command, std::string_view args_json, Reply reply) {
    (void)args_json;
    if (command == "app_version") {
        reply(true, store::write_json(store::Json(config::kVersion), store::JsonStyle::Compact));
        return;
    }
    AppState* state = shell.state();
    if (command == "pending_dial_take" && state) {
        std::optional<std::string> target;
        {
            auto pending = state->pending_dial.lock();
            if (!pending.poisoned()) target = std::exchange(*pending, std::nullopt);
        }
        reply(true, target ? store::write_json(store::Json(*target), store::JsonStyle::Compact) : "null");
        return;
    }
    if (command == "exit_app") {
        reply(true, "null");
        shell.exit(0);
        return;
    }
    reply(false, "command " + std::string(command) + " not found");
}

}  // namespace quenby::commands
