// The one entry of the page's commands: picks the command by its exact name, reads the
// arguments it needs, runs its body and answers exactly once.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "lib/shell.h"

namespace quenby::commands {

// Answers exactly once through reply: ok=true with the compact JSON text of the result,
// or ok=false with the error text. reply may be called on any thread.
using Reply = std::function<void(bool ok, std::string text)>;
void invoke_handler(Shell& shell, std::string_view command, std::string_view args_json, Reply reply);

// The 39 command names, matched exactly (case and length).
inline constexpr std::array<std::string_view, 39> kCommandNames = {
    "settings_get", "settings_set", "accounts_get", "sip_register", "sip_unregister",
    "account_remove", "account_set_default", "contacts_get", "contacts_set", "call_log_get",
    "call_log_clear", "messages_get", "message_send", "messages_clear", "pending_dial_take",
    "sip_make_call", "sip_answer", "sip_hangup", "sip_set_hold", "sip_send_dtmf",
    "sip_transfer", "sip_transfer_to_call", "sip_set_conference", "set_dnd", "set_auto_answer",
    "set_mute", "recording_start", "recording_stop", "recordings_open", "audio_devices",
    "codecs", "ringtone_pick", "net_probe", "app_version", "update_check",
    "update_install", "export_data", "import_data", "exit_app",
};

bool is_command(std::string_view name);

// The shell's own refusals, answered before any body runs. None of them repeats an argument's
// value: the account argument carries a password.
std::string unknown_command_text(std::string_view command);
std::string argument_error_text(std::string_view command, std::string_view argument, std::string_view complaint);
std::string state_error_text(std::string_view command);

}  // namespace quenby::commands
