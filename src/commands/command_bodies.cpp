/*
 * Implements the command bodies that need more than a single engine call. Recording names are
 * reduced to a safe file name, and recordings go into a folder created under Documents or the data
 * folder. That folder is opened by a detached xdg-open child whose end a background thread
 * collects. Engine work always goes through lock_engine, while files (contacts, messages) are
 * written before or after it as each body requires. Mode flags kept in AppState change only once
 * the engine has accepted them.
 */
#include "command_bodies.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "lib/engine_settings.h"
#include "lib/phone_flags.h"
#include "lib/state_access.h"
#include "platform/os_error.h"
#include "platform/xdg_dirs.h"
#include "store/data_files.h"
#include "store/text.h"

// The process environment, passed whole to the spawned file manager.
extern char** environ;

namespace quenby::commands {
namespace {

constexpr std::size_t kMaxRecordingNameLength = 80;

// ASCII letters, ASCII digits and the six characters space, hyphen, underscore, plus, at and full
// stop; everything else is dropped.
bool kept_in_recording_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" -_+@.").find(c) != std::string_view::npos;
}

// Gives the engine a mode with `set`, then keeps it in `kept`; an engine that cannot be locked
// leaves the old value there.
Status set_engine_mode(AppState& state, bool enabled, void (sip::SipEngine::*set)(bool), std::atomic<bool>& kept) {
    Status status = lock_engine(state, [&](sip::SipEngine& engine) -> Status {
        (engine.*set)(enabled);
        return {};
    });
    if (status) kept.store(enabled);
    return status;
}

}  // namespace

// The 80-character cap counts kept characters, and trimming comes after it, so a name may end up
// shorter. Example: "  .Alice/Bob.. " keeps "  .AliceBob.. ", is trimmed to "AliceBob", and gives
// "AliceBob.wav"; "..." gives "call.wav".
std::string recording_file_name(std::string_view name) {
    std::string kept;
    for (const char c : name) {
        if (kept.size() == kMaxRecordingNameLength) break;
        // Bytes of non-ASCII characters are never letters here, so they are all dropped.
        if (kept_in_recording_name(c)) kept += c;
    }
    const auto first = kept.find_first_not_of(" .");
    if (first == std::string::npos) return "call.wav";
    const auto last = kept.find_last_not_of(" .");
    return kept.substr(first, last - first + 1) + ".wav";
}

Result<std::filesystem::path> recordings_dir() {
    std::filesystem::path base;
    // The Documents folder is used when the resolver gives one; otherwise the data folder, whose
    // failure is returned as is.
    if (auto documents = platform::documents_dir()) {
        base = *documents;
    } else {
        auto data = store::data_folder();
        if (!data) return Error{data.error()};
        base = *data;
    }
    const std::filesystem::path dir = base / kRecordingsFolder;
    std::error_code ec;
    // With an error_code, a folder that already exists is not an error; any other failure returns
    // the system's message.
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{ec.message()};
    return dir;
}

// The file name and folder are settled before the engine is locked, so a folder failure never
// reaches the engine.
Result<std::string> recording_start(AppState& state, std::string_view name) {
    const std::string file = recording_file_name(name);
    auto dir = recordings_dir();
    if (!dir) return Error{dir.error()};
    const std::string path = (*dir / file).string();
    return lock_engine(state, [&](sip::SipEngine& engine) -> Result<std::string> {
        if (auto s = engine.start_recording(path); !s) return Error{s.error()};
        return path;
    });
}

Status recordings_open() {
    auto dir = recordings_dir();
    if (!dir) return Error{dir.error()};
    const std::string folder = dir->string();
    // A writable copy, because posix_spawn takes argv as non-const char pointers.
    std::string program = kFolderOpener;
    char* argv[] = {program.data(), const_cast<char*>(folder.c_str()), nullptr};
    // The file manager inherits none of the application's descriptors (SIP sockets, files).
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number instead of setting errno, so that
    // number is what goes into the text.
    const int error = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return Error{std::string(kOpenerNotStarted) + platform::errno_text(error)};
    // Nobody waits for the file manager; a thread of its own collects its end.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

Status set_mute(AppState& state, bool muted) {
    // The flag is stored before the level is applied and stays stored even when applying fails.
    state.muted.store(muted);
    return apply_mute_level(state);
}

Status set_dnd(AppState& state, bool enabled) {
    return set_engine_mode(state, enabled, &sip::SipEngine::set_dnd_mode, state.dnd);
}

Status set_auto_answer(AppState& state, bool enabled) {
    return set_engine_mode(state, enabled, &sip::SipEngine::set_auto_answer_mode, state.auto_answer);
}

Status contacts_set(AppState& state, const std::vector<store::Contact>& contacts) {
    // Contacts are saved first. A failure to copy the settings or lock the engine after that
    // leaves them saved, with presence not resynchronised.
    if (auto saved = store::save_contacts(contacts); !saved) return saved;
    auto settings = copy_settings(state);
    if (!settings) return Error{settings.error()};
    return lock_engine(state, [&](sip::SipEngine& engine) -> Status {
        resync_presence(engine, settings->presence);
        return {};
    });
}

Result<store::ChatMessage> message_send(AppState& state, std::string_view peer, std::string_view text) {
    const std::string to(store::trim_whitespace(peer));
    const std::string body(store::trim_whitespace(text));
    // Blank-only peer or text is refused before the engine is touched.
    if (to.empty() || body.empty()) return Error{std::string(kNothingToSend)};
    if (auto sent = lock_engine(state, [&](sip::SipEngine& engine) { return engine.send_message(to, body); }); !sent) {
        return Error{sent.error()};
    }
    // The message is recorded only after the engine has sent it. An append failure still reports
    // an error although the message went out.
    store::ChatMessage message = store::new_chat_message(to, true, body);
    if (auto stored = store::append_message(message); !stored) return Error{stored.error()};
    return message;
}

Status messages_clear(std::string_view peer) { return store::clear_messages(peer); }

std::optional<std::string> pending_dial_take(AppState& state) {
    auto pending = state.pending_dial.lock();
    // A poisoned lock answers nothing and leaves the stored target in place.
    if (pending.poisoned()) return std::nullopt;
    std::optional<std::string> target = std::move(*pending);
    // Clearing after the move makes a second take answer nullopt until a new target is set.
    pending->reset();
    return target;
}

Result<std::uint32_t> sip_make_call(AppState& state, std::string_view target) {
    const std::string trimmed(store::trim_whitespace(target));
    // The engine gets the target with surrounding whitespace removed.
    return lock_engine(state, [&](sip::SipEngine& engine) { return engine.make_call(trimmed); });
}

Status sip_transfer(AppState& state, std::uint32_t id, std::string_view target) {
    const std::string trimmed(store::trim_whitespace(target));
    return lock_engine(state, [&](sip::SipEngine& engine) {
        // The engine takes call ids as int.
        return engine.blind_transfer(static_cast<int>(id), trimmed);
    });
}

}  // namespace quenby::commands
