// The user's settings and their file "settings.json".
//
// The same JSON form serves the file (indented), the command channel (compact) and backups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/json_text.h"
#include "store/result.h"

namespace quenby::store {

enum class ShortcutAction : std::uint8_t { Call = 0, Transfer = 1, Dtmf = 2 };

std::string_view to_string(ShortcutAction action);  // "call", "transfer", "dtmf"

// One quick-dial button of the page.
struct Shortcut {
    std::string label;
    std::string number;  // what to call, transfer to, or send as DTMF digits
    ShortcutAction action = ShortcutAction::Call;

    bool operator==(const Shortcut&) const = default;
};

// Fields in the order of their keys in every JSON form.
struct Settings {
    std::optional<std::string> micDevice;      // none: the system's default device
    std::optional<std::string> speakerDevice;  // none: the system's default device
    std::optional<std::string> ringDevice;     // none: ring through the speaker device
    float micVolume = 1.0f;
    float speakerVolume = 1.0f;
    bool alwaysOnTop = false;
    bool runAtStartup = false;
    bool verifyTls = true;   // read when the engine starts
    std::string stunServer;  // empty: none
    bool ice = false;
    std::vector<std::string> codecs;  // codec ids in the wanted order; empty: the engine's order
    std::optional<std::string> ringtone;  // WAV file; none: the built-in ring tone
    bool presence = false;
    bool handleLinks = false;
    std::vector<Shortcut> shortcuts;

    bool operator==(const Settings&) const = default;
};

Json to_json(const Shortcut& shortcut);
Result<Shortcut> read_shortcut(const Json& value);

// Every key always written; fails when a volume is not a finite number.
Result<Json> to_json(const Settings& settings);

// Reads a settings object (file, command argument, backup): unknown keys are skipped, a missing
// key takes its default, a value of the wrong type (null where none is allowed, a volume that
// is no finite 32-bit float, an action in another case) fails the whole read.
Result<Settings> read_settings(const Json& value);

// Which repeated keys make a settings text unreadable: a key of the record, or of a shortcut,
// given twice in one object; nothing else (for parse_json_text).
const KeyRules& settings_key_rules();

// The settings in "settings.json"; the default record when the file is missing or unreadable
// for any reason. Never fails and never reports.
Settings load_settings();

// Writes "settings.json" whole; a file already there whose content is not valid settings is
// set aside as the new one takes its place. Fails with
// the writer's, the path's or the operating system's text.
Result<void> save_settings(const Settings& settings);

}  // namespace quenby::store
