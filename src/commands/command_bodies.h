// The bodies of the call, conference, mode, mute, recording, device, codec, contact and
// history commands, and the small helpers they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "lib/shell.h"
#include "state/app_state.h"
#include "store/accounts.h"
#include "store/history.h"
#include "store/json_text.h"

namespace quenby::commands {

inline constexpr std::string_view kNothingToSend = "Nothing to send";
inline constexpr std::string_view kRecordingsFolder = "Quenby Recordings";
// The program that opens a folder in the desktop's file manager, found on PATH.
inline constexpr const char* kFolderOpener = "xdg-open";
inline constexpr std::string_view kOpenerNotStarted = "Could not start xdg-open: ";

// A file name for a recording: ASCII letters, digits and " -_+@." kept (at most 80), blanks
// and full stops cut from both ends, "call" when nothing is left, then ".wav".
std::string recording_file_name(std::string_view name);

// "Quenby Recordings" in the user's Documents folder (else in the data folder), created with
// every missing parent. Fails with the resolver's or the system's text.
Result<std::filesystem::path> recordings_dir();

// Starts the recorder on <recordings folder>/<recording_file_name(name)>; answers the path.
Result<std::string> recording_start(AppState& state, std::string_view name);

// Opens the recordings folder in the desktop's file manager (xdg-open, started directly, not
// through a shell, and not waited for). When xdg-open itself cannot be started, says so with
// the system's text: the folder is there, only the opener is missing.
Status recordings_open();

Status set_mute(AppState& state, bool muted);
// Give the engine the mode, then keep it in `AppState` (an engine that cannot be locked keeps
// the old value there).
Status set_dnd(AppState& state, bool enabled);
Status set_auto_answer(AppState& state, bool enabled);
Status contacts_set(AppState& state, const std::vector<store::Contact>& contacts);
Result<store::ChatMessage> message_send(AppState& state, std::string_view peer, std::string_view text);
Status messages_clear(std::string_view peer);
std::optional<std::string> pending_dial_take(AppState& state);

Result<std::uint32_t> sip_make_call(AppState& state, std::string_view target);
Status sip_transfer(AppState& state, std::uint32_t id, std::string_view target);

}  // namespace quenby::commands
