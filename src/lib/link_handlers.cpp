/*
 * Registers and removes the program as the handler of the link schemes in the current user's
 * registry store and in the desktop's own handler record, and switches start at login. Ownership
 * is decided by text: open_command builds the program's command from the running executable's
 * path, and read_open_command reads a class's stored command to compare with it.
 * register_link_handler writes the program's class, its capabilities, the free or already owned
 * scheme classes, the registered-applications value, and then the desktop record.
 * unregister_link_handler deletes only the scheme keys whose command matches.
 */
#include "link_handlers.h"

#include <vector>

#include "platform/self_exe.h"
#include "platform/xdg_autostart.h"
#include "platform/xdg_url_handler.h"

namespace quenby {
namespace {

namespace hkcu = platform::hkcu;

constexpr std::string_view kClassesPath = "Software\\Classes";
constexpr std::string_view kProgramKeyPath = "Software\\Quenby";
constexpr std::string_view kCapabilitiesPath = "Software\\Quenby\\Capabilities";
constexpr std::string_view kRegisteredApplicationsPath = "Software\\RegisteredApplications";
constexpr std::string_view kOpenCommandPath = "\\shell\\open\\command";

// Every failure of the link registration carries the same prefix in front of the system's text.
Error link_failure(const std::string& text) { return Error{std::string(kLinkHandlerFailure) + text}; }

// Runs a registration step; its failure becomes the link-handler error.
#define QUENBY_TRY(expression)                                   \
    if (auto status_ = (expression); !status_) return link_failure(status_.error())

// The desktop record takes the schemes as owned strings, not views.
std::vector<std::string> all_schemes() { return {kLinkSchemes.begin(), kLinkSchemes.end()}; }

}  // namespace

Result<hkcu::Key> reg_create_key(const hkcu::Key& parent, std::string_view path) {
    return hkcu::create_key(parent, path);
}

Result<hkcu::Key> reg_create_subkey(const std::string& path) { return hkcu::create_key(hkcu::current_user(), path); }

Result<hkcu::Key> reg_open_key(std::string_view path, hkcu::Access access) {
    return hkcu::open_key(hkcu::current_user(), path, access);
}

Status reg_set_value(const hkcu::Key& key, std::string_view name, hkcu::ValueType type, std::string_view data) {
    return hkcu::set_value(key, name, type, data);
}

Status reg_set_string(const hkcu::Key& key, std::string_view name, std::string_view text) {
    // Text values are stored as UTF-16 bytes with the plain string type.
    return reg_set_value(key, name, hkcu::ValueType::Sz, hkcu::utf16_bytes(text));
}

Status register_application(const hkcu::Key& key, std::string_view text) { return reg_set_string(key, "Quenby", text); }

Status reg_delete_tree(const hkcu::Key& key, std::string_view subkey) { return hkcu::delete_tree(key, subkey); }

Status reg_delete_value(const hkcu::Key& key) { return hkcu::delete_value(key, "Quenby"); }

Result<std::string> open_command() {
    auto exe = platform::executable_path();
    if (!exe) return Error{exe.error()};
    // The quotes keep a path with spaces as one argument, and "%1" is where the link is passed;
    // for example "C:\p\q.exe" gives "\"C:\p\q.exe\" \"%1\"".
    return "\"" + *exe + "\" \"%1\"";
}

std::optional<std::string> read_open_command(const hkcu::Key& classes, std::string_view class_name) {
    // For example the class "sip" is read at "sip\shell\open\command".
    auto key = hkcu::open_key(classes, std::string(class_name) + std::string(kOpenCommandPath), hkcu::Access::Read);
    if (!key) return std::nullopt;
    // The empty name addresses the key's default value.
    auto value = hkcu::query_value(*key, "");
    if (!value) return std::nullopt;
    auto text = hkcu::value_text(*value);
    if (!text) return std::nullopt;
    return *text;
}

Status write_url_class(const hkcu::Key& parent, std::string_view class_name, std::string_view description,
                       std::string_view command) {
    auto key = reg_create_key(parent, class_name);
    if (!key) return Error{key.error()};
    if (auto s = reg_set_string(*key, "", description); !s) return s;
    // The empty "URL Protocol" value marks the class as a URL scheme.
    if (auto s = reg_set_string(*key, "URL Protocol", ""); !s) return s;
    auto command_key = reg_create_key(*key, "shell\\open\\command");
    if (!command_key) return Error{command_key.error()};
    return reg_set_string(*command_key, "", command);
}

bool is_link_handler_registered() {
    auto classes = reg_open_key(kClassesPath, hkcu::Access::Read);
    if (!classes) return false;
    auto command = open_command();
    if (!command) return false;
    // Exact text match, so a registration made from another executable path reads as not
    // registered.
    const auto stored = read_open_command(*classes, kProgramId);
    return stored && *stored == *command;
}

Status register_link_handler() {
    // Created rather than opened, so a missing Classes key does not end the registration.
    auto classes = reg_create_key(hkcu::current_user(), kClassesPath);
    if (!classes) return link_failure(classes.error());
    auto command = open_command();
    if (!command) return link_failure(command.error());
    QUENBY_TRY(write_url_class(*classes, kProgramId, "URL:Quenby", *command));

    auto capabilities = reg_create_subkey(std::string(kProgramKeyPath) + "\\Capabilities");
    if (!capabilities) return link_failure(capabilities.error());
    QUENBY_TRY(reg_set_string(*capabilities, "ApplicationName", "Quenby"));
    QUENBY_TRY(reg_set_string(*capabilities, "ApplicationDescription", "SIP softphone by Orvane"));
    auto associations = reg_create_key(*capabilities, "URLAssociations");
    if (!associations) return link_failure(associations.error());

    std::vector<std::string> owned;
    for (const auto scheme : kLinkSchemes) {
        // The capabilities list every scheme, whether or not its class key ends up being the
        // program's.
        QUENBY_TRY(reg_set_string(*associations, scheme, kProgramId));
        const auto current = read_open_command(*classes, scheme);
        // A missing key is written and a key already holding this command is rewritten unchanged;
        // only a different command is left alone and the scheme is not counted as owned.
        if (current && *current != *command) continue;  // another program's key
        QUENBY_TRY(write_url_class(*classes, scheme, "URL:" + std::string(scheme), *command));
        owned.emplace_back(scheme);
    }

    auto registered = reg_create_key(hkcu::current_user(), kRegisteredApplicationsPath);
    if (!registered) return link_failure(registered.error());
    QUENBY_TRY(register_application(*registered, kCapabilitiesPath));

    // The desktop's own record of the handler, for the schemes whose keys are the program's.
    auto exe = platform::executable_path();
    if (!exe) return link_failure(exe.error());
    // The desktop record is given every scheme plus the owned subset, so it can tell which
    // defaults to claim.
    QUENBY_TRY(platform::url_handler::install(*exe, all_schemes(), owned));
    return {};
}

Status unregister_link_handler() {
    auto classes = reg_create_key(hkcu::current_user(), kClassesPath);
    if (!classes) return link_failure(classes.error());
    auto command = open_command();
    if (!command) return link_failure(command.error());

    // From here on a failure is passed over: what is missing is already removed.
    for (const auto scheme : kLinkSchemes) {
        const auto current = read_open_command(*classes, scheme);
        // A scheme key with another command, or with none, is left in place.
        if (current && *current == *command) (void)reg_delete_tree(*classes, scheme);
    }
    (void)reg_delete_tree(*classes, kProgramId);
    (void)reg_delete_tree(hkcu::current_user(), kProgramKeyPath);
    // Opened only to delete the value; when the key cannot be opened there is nothing to remove.
    if (auto registered = reg_open_key(kRegisteredApplicationsPath, hkcu::Access::SetValue)) {
        (void)reg_delete_value(*registered);
    }
    (void)platform::url_handler::remove(all_schemes());
    // Once the Classes key and the command are in hand, the answer is success whatever the
    // deletions did.
    return {};
}

bool start_at_login_enabled() {
    auto enabled = platform::autostart::is_enabled();
    return enabled.ok() && *enabled;
}

Status apply_start_at_login(bool run_at_startup) {
    auto enabled = platform::autostart::is_enabled();
    // Already as asked: nothing to change.
    if (enabled && *enabled == run_at_startup) return {};
    // When the state cannot be read, only a request to enable goes on.
    if (!enabled && !run_at_startup) return {};
    auto changed = run_at_startup ? platform::autostart::enable() : platform::autostart::disable();
    if (!changed) return Error{std::string(kStartupFailure) + changed.error()};
    return {};
}

}  // namespace quenby
