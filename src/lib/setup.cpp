/*
 * Runs start-up in a fixed order: load the settings, start the media stack, make the engine over
 * it, order its codecs, apply the saved network and audio settings, set up the main window, hand
 * the state to the shell and build the tray. A failure to start the stack or to set the codecs
 * ends setup; network and audio failures are only reported and setup goes on.
 */
#include "lib/setup.h"
#include "common/io.h"

#include <algorithm>
#include <cstdio>

#include "app_state.h"
#include "lib/codec_order.h"
#include "lib/dial_link.h"
#include "lib/engine_settings.h"
#include "store/settings.h"

namespace quenby {

std::optional<std::string> first_dial_target(const std::vector<std::string>& arguments) {
    // Index 0 is the program's path; the first argument that parses as a dial link wins, so
    // {"prog", "--minimized", link} takes the link at index 2.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (auto target = parse_dial_link(arguments[i])) return target;
    }
    return std::nullopt;
}

Status setup(Shell& shell, const std::vector<std::string>& arguments, const sip::EventSink& sink,
             const SetupSteps& steps) {
    store::Settings settings = store::load_settings();

    // On failure no engine object is made.
    if (auto started = steps.start_engine(settings.verifyTls, sink); !started) {
        return fail(kEngineStartFailure + started.error());
    }
    std::unique_ptr<sip::SipEngine> engine = steps.make_engine(sink);

    if (auto ordered = engine->set_codecs(start_codec_order(engine->list_codecs())); !ordered) {
        return fail(ordered.error());
    }

    if (auto applied = apply_network_settings(*engine, settings); !applied) {
        report_error_line(kNetworkSettingsFailure, applied.error());
    }
    // Mute is passed as off, since no state holding the flag exists yet.
    if (auto applied = apply_audio_settings(*engine, settings, false); !applied) {
        report_error_line(kAudioSettingsFailure, applied.error());
    }

    if (MainWindow* window = shell.main_window()) {
        window->set_always_on_top(settings.alwaysOnTop);
        // The window still gets always-on-top when started minimized; only showing it is skipped.
        const bool minimized = std::find(arguments.begin(), arguments.end(), kMinimizedArgument) != arguments.end();
        if (!minimized) window->show();
    }

    // The settings and engine are moved here, after their last use above.
    steps.manage(std::make_unique<AppState>(std::move(settings), first_dial_target(arguments), std::move(engine)));

    return steps.build_tray();
}

}  // namespace quenby
