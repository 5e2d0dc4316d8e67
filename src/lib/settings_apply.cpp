#include "settings_apply.h"

#include <mutex>

#include "lib/engine_settings.h"
#include "lib/link_handlers.h"
#include "lib/state_access.h"

namespace quenby {
namespace {

// Held for a whole run of apply_settings, before and apart from AppState's locks.
std::mutex& apply_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

Status apply_settings(Shell& shell, AppState& state, const store::Settings& settings) {
    std::lock_guard run(apply_mutex());

    if (auto saved = store::save_settings(settings); !saved) return saved;

    {
        auto current = state.settings.lock();
        if (current.poisoned()) return Error{std::string(kPoisonedLock)};
        *current = settings;
    }

    if (MainWindow* window = shell.main_window()) window->set_always_on_top(settings.alwaysOnTop);

    if (auto startup = apply_start_at_login(settings.runAtStartup); !startup) return startup;

    if (is_link_handler_registered() != settings.handleLinks) {
        auto changed = settings.handleLinks ? register_link_handler() : unregister_link_handler();
        if (!changed) return changed;
    }

    return lock_engine(state, [&](sip::SipEngine& engine) -> Status {
        resync_presence(engine, settings.presence);
        if (auto network = apply_network_settings(engine, settings); !network) return network;
        // Read with the engine held: a release or change of mute that gives the engine its level
        // takes the engine after this, or has already changed the flag. Read before, a release
        // that took the engine first would be undone with a level of 0 and the flag off.
        return apply_audio_settings(engine, settings, state.muted.load());
    });
}

Result<store::Settings> settings_for_page(AppState& state) {
    auto copy = copy_settings(state);
    if (!copy) return copy;
    copy->runAtStartup = start_at_login_enabled();
    copy->handleLinks = is_link_handler_registered();
    return copy;
}

}  // namespace quenby
