// The program as the handler of "tel", "callto", "sip" and "sips" links, and start at login.
//
// The registration lives in the HKEY_CURRENT_USER store (the program identifier, its
// capabilities, and the scheme keys the program owns); on XDG desktops a desktop entry and the
// user's defaults in mimeapps.list follow it. A scheme key belongs to the program when its open
// command is exactly the program's own; other programs' keys are never written or deleted.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/hkcu_registry.h"

namespace quenby {

inline constexpr std::array<std::string_view, 4> kLinkSchemes = {"tel", "callto", "sip", "sips"};
inline constexpr std::string_view kProgramId = "Quenby.Url";
inline constexpr std::string_view kLinkHandlerFailure = "Could not change the link handler setting: ";
inline constexpr std::string_view kStartupFailure = "Could not change the startup setting: ";

// Registry operations below HKEY_CURRENT_USER, each one call of the store; a failure carries
// the system's text and number.
Result<platform::hkcu::Key> reg_create_key(const platform::hkcu::Key& parent, std::string_view path);
Result<platform::hkcu::Key> reg_create_subkey(const std::string& path);
Result<platform::hkcu::Key> reg_open_key(std::string_view path, platform::hkcu::Access access);
Status reg_set_value(const platform::hkcu::Key& key, std::string_view name, platform::hkcu::ValueType type,
                     std::string_view data);
Status reg_set_string(const platform::hkcu::Key& key, std::string_view name, std::string_view text);
// Sets the value "Quenby" of the registered-applications key.
Status register_application(const platform::hkcu::Key& key, std::string_view text);
Status reg_delete_tree(const platform::hkcu::Key& key, std::string_view subkey);
// Deletes the value "Quenby".
Status reg_delete_value(const platform::hkcu::Key& key);

// "\"<executable>\" \"%1\"", or the system's error when the executable's path cannot be read.
Result<std::string> open_command();

// The default value of "<class_name>\shell\open\command" below `classes` as text; none when
// the key or the value is missing or the value is not of a text type.
std::optional<std::string> read_open_command(const platform::hkcu::Key& classes, std::string_view class_name);

// Creates or opens the class key, sets its default value to the description and "URL Protocol"
// to the empty text, then sets the default value of its "shell\open\command" to the command.
Status write_url_class(const platform::hkcu::Key& parent, std::string_view class_name,
                       std::string_view description, std::string_view command);

// Whether the program identifier's open command is the running executable's. Never fails:
// every failure reads as not registered (so does a registration by a moved executable).
bool is_link_handler_registered();

// Writes the registration; the first failure ends it and is answered with the link-handler
// prefix. Entries written before it stay.
Status register_link_handler();

// Removes the program's keys and values. Only a failure to open "Software\Classes" or to read
// the executable's path is answered (with the link-handler prefix); the rest is best effort,
// since a missing key or value is the normal case.
Status unregister_link_handler();

// Start at login as the system has it now; false when that cannot be told.
bool start_at_login_enabled();

// Makes start at login agree with `run_at_startup`. When the state cannot be told, enables
// for true and does nothing for false. Failures carry the startup prefix.
Status apply_start_at_login(bool run_at_startup);

}  // namespace quenby
