// Start-up's setup hook, free of the desktop toolkit: the shell supplies the steps that touch
// the media stack, the managed state and the tray.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "lib/shell.h"
#include "sip/pjsip/sip_engine.h"

namespace quenby {

inline constexpr const char* kMinimizedArgument = "--minimized";
inline constexpr const char* kEngineStartFailure = "Could not start the SIP engine: ";
inline constexpr const char* kNetworkSettingsFailure = "could not apply network settings: ";
inline constexpr const char* kAudioSettingsFailure = "could not apply audio settings: ";

struct SetupSteps {
    // Starts the media stack, reporting its events to `sink`; fails with the stack's text.
    std::function<Status(bool verify_tls, sip::EventSink sink)> start_engine;
    // A fresh engine object over the started stack.
    std::function<std::unique_ptr<sip::SipEngine>(sip::EventSink sink)> make_engine;
    // Hands the state to the shell, which keeps it until the process ends.
    std::function<void(std::unique_ptr<AppState> state)> manage;
    // Builds the tray icon and its menu; fails with the shell's text.
    std::function<Status()> build_tray;
};

// The dial target of the first start: the first argument after the program's path that is a
// dial link.
std::optional<std::string> first_dial_target(const std::vector<std::string>& arguments);

// Loads the settings, starts the engine with the codec order of codec_order.h, applies the
// saved network and audio settings (failures only reported on the standard error stream),
// shows the main window unless started with "--minimized", makes and stores the state and
// builds the tray. `arguments` are the process's arguments, the program's path first.
Status setup(Shell& shell, const std::vector<std::string>& arguments, const sip::EventSink& sink,
             const SetupSteps& steps);

}  // namespace quenby
