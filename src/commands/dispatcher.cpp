/*
 * Turns a command name and its JSON argument text into one answer through a Reply. invoke_handler
 * looks the name up in a static table, builds a Call, attaches AppState for commands that need it,
 * and runs the body. Call parses the argument text once, on first use. Its readers throw
 * ArgumentError, which invoke_handler turns into the argument error text. Answers go out at most
 * once. Asynchronous bodies take the Reply away to the blocking pool and answer from there.
 */
#include "dispatcher.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "app_config.h"
#include "account_commands.h"
#include "command_bodies.h"
#include "lib/settings_apply.h"
#include "lib/state_access.h"
#include "store/accounts.h"
#include "store/data_files.h"
#include "store/history.h"
#include "store/json_text.h"
#include "store/settings.h"
#include "store/backup.h"
#include "lib/link_handlers.h"
#include "net/net_probe.h"
#include "update/ringtone.h"
#include "update/update_commands.h"

namespace quenby::commands {
namespace {

using store::Json;

// Thrown by an argument reader; the dispatcher answers it with the argument error.
struct ArgumentError {
    // Name of the argument that failed and the reader's complaint, both placed in
    // argument_error_text.
    std::string argument;
    std::string complaint;
};

// One call of a command, as the body sees it.
class Call {
public:
    Call(Shell& shell, std::string_view command, std::string_view args_json, Reply reply)
        : shell_(shell), command_(command), args_json_(args_json), reply_(std::move(reply)) {}

    Shell& shell() { return shell_; }
    const std::string& command() const { return command_; }
    // Dereferences the attached state; set_state is called only for commands whose needs_state is
    // true.
    AppState& state() { return *state_; }
    void set_state(AppState* state) { state_ = state; }

    // Accepts JSON integers from 0 to 4294967295. Example: -1 fails the negative test before any
    // unsigned read, and 4294967296 fails the maximum.
    std::uint32_t call_number(std::string_view name) {
        const Json& value = member(name);
        const bool whole = value.is_number_unsigned() || value.is_number_integer();
        if (!whole || (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) ||
            value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            throw ArgumentError{std::string(name), "expected a whole number from 0 to 4294967295"};
        }
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    bool flag(std::string_view name) {
        const Json& value = member(name);
        // Only JSON true and false pass; 0, 1 and "true" are refused.
        if (!value.is_boolean()) throw ArgumentError{std::string(name), "expected true or false"};
        return value.get<bool>();
    }
    std::string text(std::string_view name) {
        const Json& value = member(name);
        if (!value.is_string()) throw ArgumentError{std::string(name), "expected a string"};
        return value.get<std::string>();
    }
    std::optional<std::string> optional_text(std::string_view name) {
        const Json& args = object(name);
        const auto it = args.find(std::string(name));
        // Unlike text(), an absent member and a null both mean no value.
        if (it == args.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) throw ArgumentError{std::string(name), "expected a string or null"};
        return it->get<std::string>();
    }
    template <class T, class Reader>
    T record(std::string_view name, Reader&& read) {
        // The reader's error text becomes the complaint against this argument.
        Result<T> value = read(member(name));
        if (!value) throw ArgumentError{std::string(name), value.error()};
        return std::move(value).value();
    }

    // Sends the JSON null, the success answer of commands with nothing to return.
    void answer_null() { answer_json(Json()); }
    void answer_json(const Json& value) { send(true, store::write_json(value, store::JsonStyle::Compact)); }
    void answer_error(std::string text) { send(false, std::move(text)); }
    void answer(const Status& status) {
        if (status) {
            answer_null();
        } else {
            answer_error(status.error());
        }
    }
    // T must be convertible to Json.
    template <class T>
    void answer(const Result<T>& result) {
        if (result) {
            answer_json(Json(*result));
        } else {
            answer_error(result.error());
        }
    }
    bool answered() const { return answered_; }

    // For the asynchronous bodies, which answer on another thread.
    Reply take_reply() {
        answered_ = true;
        return std::move(reply_);
    }

private:
    const Json& object(std::string_view name) {
        if (!args_) {
            // Parsed on the first read and cached in args_; empty text counts as an empty object.
            Result<Json> parsed = store::parse_json_text(args_json_.empty() ? "{}" : args_json_);
            // The reader's complaint about unparsable text would quote the text; it is not kept.
            if (!parsed || !parsed->is_object()) {
                // The complaint names the argument being read, though the fault is the whole
                // argument text.
                throw ArgumentError{std::string(name), "the arguments are not a JSON object"};
            }
            args_ = std::move(parsed).value();
        }
        return *args_;
    }
    const Json& member(std::string_view name) {
        const Json& args = object(name);
        const auto it = args.find(std::string(name));
        if (it == args.end()) throw ArgumentError{std::string(name), "missing"};
        return *it;
    }
    void send(bool ok, std::string text) {
        // Only the first answer reaches the Reply; later ones are dropped.
        if (answered_) return;
        answered_ = true;
        reply_(ok, std::move(text));
    }

    Shell& shell_;
    std::string command_;
    std::string args_json_;
    Reply reply_;
    AppState* state_ = nullptr;
    std::optional<Json> args_;
    bool answered_ = false;
};

// needs_state makes invoke_handler refuse the command while the shell has no AppState yet.
struct Command {
    std::string_view name;
    bool needs_state;
    void (*run)(Call& call);
};

// The engine command pattern: the engine operation's answer, unchanged.
template <class Work>
void engine_command(Call& call, Work&& work) {
    // The body's Status or Result from inside the engine lock is the answer.
    call.answer(lock_engine(call.state(), std::forward<Work>(work)));
}

int engine_call_id(std::uint32_t id) { return static_cast<int>(id); }

// An asynchronous body: runs `work` on the blocking pool, which answers there through the reply.
template <class Work>
void on_pool(Call& call, Work work) {
    // The Reply moves into the pool task, which must answer through it; the Call is already marked
    // answered.
    call.shell().run_blocking([reply = call.take_reply(), work = std::move(work)]() mutable { work(reply); });
}

void answer_on(const Reply& reply, const Result<Json>& result) {
    if (result) {
        reply(true, store::write_json(*result, store::JsonStyle::Compact));
    } else {
        reply(false, result.error());
    }
}

// Only a save dialog proposes a file name; both kinds filter on the backup extension.
FileDialog backup_dialog(FileDialog::Kind kind, std::string_view title) {
    FileDialog dialog;
    dialog.kind = kind;
    dialog.title = std::string(title);
    if (kind == FileDialog::Kind::save) dialog.proposed_name = std::string(store::kBackupProposedName);
    dialog.filter_name = std::string(store::kBackupFilterName);
    dialog.filter_extensions = {std::string(store::kBackupFilterExtension)};
    return dialog;
}

void export_data(Call& call) {
    on_pool(call, [&shell = call.shell(), &state = call.state()](const Reply& reply) {
        const auto path = shell.pick_file(backup_dialog(FileDialog::Kind::save, store::kExportDialogTitle));
        // A cancelled dialog is a successful answer of null, not an error.
        if (!path) return reply(true, "null");
        auto written = store::export_backup(*path, state.settings);
        answer_on(reply, written ? Result<Json>(Json(*written)) : Result<Json>(Error{written.error()}));
    });
}

void import_data(Call& call) {
    on_pool(call, [&shell = call.shell(), &state = call.state()](const Reply& reply) {
        const auto path = shell.pick_file(backup_dialog(FileDialog::Kind::open, store::kImportDialogTitle));
        if (!path) return reply(true, "null");
        store::ImportHooks hooks;
        // The hooks let the import check the link handler and apply the imported settings through
        // the shell.
        hooks.is_link_handler_registered = [] { return is_link_handler_registered(); };
        hooks.apply_settings = [&shell, &state](const store::Settings& settings) {
            return apply_settings(shell, state, settings);
        };
        auto summary = store::import_backup(*path, state.settings, hooks);
        answer_on(reply, summary ? Result<Json>(store::to_json(*summary)) : Result<Json>(Error{summary.error()}));
    });
}

void net_probe(Call& call) {
    on_pool(call, [](const Reply& reply) {
        auto result = net::net_probe();
        answer_on(reply, result ? Result<Json>(net::to_json(*result)) : Result<Json>(Error{result.error()}));
    });
}

void update_check(Call& call) {
    on_pool(call, [](const Reply& reply) { answer_on(reply, update::run_update_check()); });
}

// On success the installer runs and the application is ending: the page gets no answer.
void update_install(Call& call) {
    on_pool(call, [&shell = call.shell()](const Reply& reply) {
        auto started = update::run_update_install(shell);
        // Only a failure is answered; success ends the application while the page waits.
        if (!started) reply(false, started.error());
    });
}

void ringtone_pick(Call& call) {
    on_pool(call, [&shell = call.shell()](const Reply& reply) {
        reply(true, store::write_json(update::run_ringtone_pick(shell), store::JsonStyle::Compact));
    });
}

Json list_json(const std::vector<sip::AudioDevice>& devices) {
    Json list = Json::array();
    for (const auto& d : devices) list.push_back(Json{{"name", d.name}, {"input", d.input}, {"output", d.output}});
    return list;
}

Json list_json(const std::vector<sip::CodecInfo>& codecs) {
    Json list = Json::array();
    for (const auto& c : codecs) list.push_back(Json{{"id", c.id}, {"enabled", c.enabled}});
    return list;
}

const std::vector<Command>& commands() {
    // Built once on first use; commands are found by a linear search over it.
    static const std::vector<Command> table = {
        {"settings_get", true, [](Call& c) {
             auto settings = settings_for_page(c.state());
             // Two fallible steps, settings for the page and their JSON form; either one's text is
             // the answer.
             if (!settings) return c.answer_error(settings.error());
             auto json = store::to_json(*settings);
             if (!json) return c.answer_error(json.error());
             c.answer_json(*json);
         }},
        {"settings_set", true, [](Call& c) {
             auto settings = c.record<store::Settings>("settings", store::read_settings);
             c.answer(apply_settings(c.shell(), c.state(), settings));
         }},
        {"accounts_get", false, [](Call& c) { c.answer_json(accounts_get()); }},
        {"sip_register", true, [](Call& c) {
             auto account = c.record<store::AccountConfig>("account", store::read_account);
             // A missing or null "replaces" means a plain save rather than a rename.
             auto replaces = c.optional_text("replaces");
             c.answer(sip_register(c.state(), std::move(account), replaces));
         }},
        {"sip_unregister", true, [](Call& c) {
             auto id = c.text("account");
             c.answer(sip_unregister(c.state(), id));
         }},
        {"account_remove", true, [](Call& c) {
             auto id = c.text("account");
             c.answer(account_remove(c.state(), id));
         }},
        {"account_set_default", true, [](Call& c) {
             auto id = c.text("account");
             c.answer(account_set_default(c.state(), id));
         }},
        {"contacts_get", false, [](Call& c) { c.answer_json(store::to_json(store::load_contacts())); }},
        {"contacts_set", true, [](Call& c) {
             auto contacts = c.record<std::vector<store::Contact>>("contacts", store::read_contacts);
             c.answer(contacts_set(c.state(), contacts));
         }},
        {"call_log_get", false, [](Call& c) {
             auto log = store::load_call_log();
             // A call log that cannot be loaded is answered as an empty list.
             c.answer_json(store::to_json(log ? *log : std::vector<store::CallRecord>{}));
         }},
        {"call_log_clear", false, [](Call& c) { c.answer(store::clear_call_log()); }},
        {"messages_get", false, [](Call& c) {
             auto messages = store::load_messages();
             c.answer_json(store::to_json(messages ? *messages : std::vector<store::ChatMessage>{}));
         }},
        {"message_send", true, [](Call& c) {
             auto peer = c.text("peer");
             auto text = c.text("text");
             auto sent = message_send(c.state(), peer, text);
             if (!sent) return c.answer_error(sent.error());
             c.answer_json(store::to_json(*sent));
         }},
        {"messages_clear", false, [](Call& c) {
             auto peer = c.text("peer");
             c.answer(messages_clear(peer));
         }},
        {"pending_dial_take", true, [](Call& c) {
             auto target = pending_dial_take(c.state());
             // Null when no dial is pending.
             c.answer_json(target ? Json(*target) : Json());
         }},
        {"sip_make_call", true, [](Call& c) {
             auto target = c.text("target");
             c.answer(sip_make_call(c.state(), target));
         }},
        {"sip_answer", true, [](Call& c) {
             const auto id = c.call_number("id");
             engine_command(c, [&](sip::SipEngine& e) { return e.answer(engine_call_id(id)); });
         }},
        {"sip_hangup", true, [](Call& c) {
             const auto id = c.call_number("id");
             engine_command(c, [&](sip::SipEngine& e) { return e.hangup(engine_call_id(id)); });
         }},
        {"sip_set_hold", true, [](Call& c) {
             const auto id = c.call_number("id");
             const bool hold = c.flag("hold");
             engine_command(c, [&](sip::SipEngine& e) { return e.set_hold(engine_call_id(id), hold); });
         }},
        {"sip_send_dtmf", true, [](Call& c) {
             const auto id = c.call_number("id");
             const auto digits = c.text("digits");
             engine_command(c, [&](sip::SipEngine& e) { return e.send_dtmf(engine_call_id(id), digits); });
         }},
        {"sip_transfer", true, [](Call& c) {
             const auto id = c.call_number("id");
             const auto target = c.text("target");
             c.answer(sip_transfer(c.state(), id, target));
         }},
        {"sip_transfer_to_call", true, [](Call& c) {
             const auto id = c.call_number("id");
             const auto to = c.call_number("to");
             engine_command(c, [&](sip::SipEngine& e) {
                 return e.transfer_to_call(engine_call_id(id), engine_call_id(to));
             });
         }},
        {"sip_set_conference", true, [](Call& c) {
             const bool enabled = c.flag("enabled");
             engine_command(c, [&](sip::SipEngine& e) { return e.set_conference(enabled); });
         }},
        {"set_dnd", true, [](Call& c) {
             const bool enabled = c.flag("enabled");
             c.answer(set_dnd(c.state(), enabled));
         }},
        {"set_auto_answer", true, [](Call& c) {
             const bool enabled = c.flag("enabled");
             c.answer(set_auto_answer(c.state(), enabled));
         }},
        {"set_mute", true, [](Call& c) {
             const bool muted = c.flag("muted");
             c.answer(set_mute(c.state(), muted));
         }},
        {"recording_start", true, [](Call& c) {
             const auto name = c.text("name");
             c.answer(recording_start(c.state(), name));
         }},
        {"recording_stop", true, [](Call& c) {
             engine_command(c, [](sip::SipEngine& e) -> Status {
                 e.stop_recording();
                 return {};
             });
         }},
        {"recordings_open", false, [](Call& c) { c.answer(recordings_open()); }},
        {"audio_devices", true, [](Call& c) {
             c.answer(lock_engine(c.state(), [](sip::SipEngine& e) -> Result<Json> {
                 return list_json(e.list_audio_devices());
             }));
         }},
        {"codecs", true, [](Call& c) {
             c.answer(lock_engine(c.state(), [](sip::SipEngine& e) -> Result<Json> {
                 return list_json(e.list_codecs());
             }));
         }},
        {"ringtone_pick", false, ringtone_pick},
        {"net_probe", false, net_probe},
        {"app_version", false, [](Call& c) { c.answer_json(Json(config::kVersion)); }},
        {"update_check", false, update_check},
        {"update_install", false, update_install},
        {"export_data", true, export_data},
        {"import_data", true, import_data},
        {"exit_app", false, [](Call& c) {
             // Answers before exiting so the page receives a reply.
             c.answer_null();
             c.shell().exit(0);
         }},
    };
    return table;
}

const Command* find_command(std::string_view name) {
    for (const auto& command : commands()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

bool is_command(std::string_view name) {
    // Checks the name list kCommandNames, not the table used by invoke_handler.
    return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

std::string unknown_command_text(std::string_view command) {
    return "Unknown command `" + std::string(command) + "`";
}

std::string argument_error_text(std::string_view command, std::string_view argument, std::string_view complaint) {
    return "Invalid argument `" + std::string(argument) + "` of command `" + std::string(command) +
           "`: " + std::string(complaint);
}

std::string state_error_text(std::string_view command) {
    return "Quenby is still starting: command `" + std::string(command) + "` cannot run yet";
}

void invoke_handler(Shell& shell, std::string_view command, std::string_view args_json, Reply reply) {
    // An unknown name is answered directly, before any Call exists.
    const Command* found = find_command(command);
    if (found == nullptr) {
        reply(false, unknown_command_text(command));
        return;
    }
    Call call(shell, command, args_json, std::move(reply));
    try {
        if (found->needs_state) {
            AppState* state = shell.state();
            // Commands that need state are answered with the still-starting text until the shell
            // has one.
            if (state == nullptr) return call.answer_error(state_error_text(command));
            call.set_state(state);
        }
        // An error thrown after a body has answered or taken the Reply is dropped by send.
        found->run(call);
    } catch (const ArgumentError& error) {
        call.answer_error(argument_error_text(command, error.argument, error.complaint));
    } catch (const std::exception&) {
        // The exception's text may quote what the page sent; it is not passed on.
        call.answer_error("Command `" + std::string(command) + "` failed inside");
    }
}

}  // namespace quenby::commands
