/*
 * Converts the user's settings and their shortcuts between the Settings record and JSON, and loads
 * and saves settings.json. One field table per record drives reading through detail::read_object,
 * and the key rules for repeated keys are built from the settings table, so a key added there is
 * also checked for repeats. Writing checks both volumes before building an object that lists every
 * key in the record's order. save_settings turns that object into indented text, then takes the
 * file lock and hands the text, read_settings and the key rules to save_json_file.
 */
#include "store/settings.h"

#include <array>
#include <cmath>

#include "store/data_files.h"
#include "store/record_reader.h"

namespace quenby::store {
namespace {

using detail::Field;
using detail::Problem;

// The index order must match ShortcutAction's values, because take_enum casts the matching index
// and to_string indexes by the value: "transfer" at index 1 gives Transfer = 1. Matching is exact,
// so "Call" fails the read.
constexpr std::array<std::string_view, 3> kActionNames{"call", "transfer", "dtmf"};

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A NaN or infinite volume fails with its key named, as in "micVolume is not a finite number". A
// finite one goes through float_to_json, so 0.1f is written as 0.1.
Result<Json> volume_to_json(std::string_view key, float volume) {
    if (!std::isfinite(volume)) return Error{std::string(key) + " is not a finite number"};
    return float_to_json(volume);
}

// Every shortcut key is required, so an object without "number" fails with "number: missing".
const std::array<Field<Shortcut>, 3> kShortcutFields{{
    {"label", true, [](const Json& v, Shortcut& s) { return detail::take_text(v, s.label); }},
    {"number", true, [](const Json& v, Shortcut& s) { return detail::take_text(v, s.number); }},
    {"action", true, [](const Json& v, Shortcut& s) { return detail::take_enum(v, kActionNames, s.action); }},
}};

// No settings key is required: a missing one keeps the value from Settings' default member
// initializers, which is where read_object starts. A key not listed here is skipped.
const std::array<Field<Settings>, 15> kSettingsFields{{
    {"micDevice", false, [](const Json& v, Settings& s) { return detail::take_optional_text(v, s.micDevice); }},
    {"speakerDevice", false, [](const Json& v, Settings& s) { return detail::take_optional_text(v, s.speakerDevice); }},
    {"ringDevice", false, [](const Json& v, Settings& s) { return detail::take_optional_text(v, s.ringDevice); }},
    {"micVolume", false, [](const Json& v, Settings& s) { return detail::take_finite_float(v, s.micVolume); }},
    {"speakerVolume", false, [](const Json& v, Settings& s) { return detail::take_finite_float(v, s.speakerVolume); }},
    {"alwaysOnTop", false, [](const Json& v, Settings& s) { return detail::take_flag(v, s.alwaysOnTop); }},
    {"runAtStartup", false, [](const Json& v, Settings& s) { return detail::take_flag(v, s.runAtStartup); }},
    {"verifyTls", false, [](const Json& v, Settings& s) { return detail::take_flag(v, s.verifyTls); }},
    {"stunServer", false, [](const Json& v, Settings& s) { return detail::take_text(v, s.stunServer); }},
    {"ice", false, [](const Json& v, Settings& s) { return detail::take_flag(v, s.ice); }},
    {"codecs", false,
     [](const Json& v, Settings& s) -> Problem {
         // An element that is not a string fails the whole read. read_list prefixes the element's
         // index, and read_object joins that to the key without a colon, giving "codecs[2]:
         // expected a string".
         return detail::take_list(v, s.codecs, [](const Json& e) -> Result<std::string> {
             if (!e.is_string()) return Error{"expected a string"};
             return e.get<std::string>();
         });
     }},
    {"ringtone", false, [](const Json& v, Settings& s) { return detail::take_optional_text(v, s.ringtone); }},
    {"presence", false, [](const Json& v, Settings& s) { return detail::take_flag(v, s.presence); }},
    {"handleLinks", false, [](const Json& v, Settings& s) { return detail::take_flag(v, s.handleLinks); }},
    {"shortcuts", false,
     [](const Json& v, Settings& s) { return detail::take_list(v, s.shortcuts, read_shortcut); }},
}};

// Of the keys in "settings.json", only the record's own keys must not repeat; an unknown member
// is skipped whatever it holds.
const KeyRules kShortcutKeys{{{"label"}, {"number"}, {"action"}}};

// Built once at start-up from kSettingsFields, which is defined earlier in this file and so is
// initialized first. Only "shortcuts" gets inner rules, so a key repeated inside a shortcut object
// also fails the read.
const KeyRules kSettingsKeys = [] {
    KeyRules rules;
    for (const Field<Settings>& field : kSettingsFields) {
        rules.keys.push_back({field.key, field.key == "shortcuts" ? &kShortcutKeys : nullptr});
    }
    return rules;
}();

}  // namespace

const KeyRules& settings_key_rules() { return kSettingsKeys; }

std::string_view to_string(ShortcutAction action) {
    // at throws std::out_of_range for a value outside 0 to 2 instead of reading past the array.
    return kActionNames.at(static_cast<std::size_t>(action));
}

Json to_json(const Shortcut& shortcut) {
    Json json = Json::object();
    json["label"] = shortcut.label;
    json["number"] = shortcut.number;
    json["action"] = to_string(shortcut.action);
    return json;
}

Result<Shortcut> read_shortcut(const Json& value) { return detail::read_object(value, kShortcutFields); }

Result<Json> to_json(const Settings& settings) {
    Result<Json> mic = volume_to_json("micVolume", settings.micVolume);
    if (!mic) return mic;
    Result<Json> speaker = volume_to_json("speakerVolume", settings.speakerVolume);
    if (!speaker) return speaker;

    Json json = Json::object();
    json["micDevice"] = optional_text(settings.micDevice);
    json["speakerDevice"] = optional_text(settings.speakerDevice);
    json["ringDevice"] = optional_text(settings.ringDevice);
    json["micVolume"] = *mic;
    json["speakerVolume"] = *speaker;
    json["alwaysOnTop"] = settings.alwaysOnTop;
    json["runAtStartup"] = settings.runAtStartup;
    json["verifyTls"] = settings.verifyTls;
    json["stunServer"] = settings.stunServer;
    json["ice"] = settings.ice;
    // Both lists start as empty arrays, so an empty list is written as []. Left alone, operator[]
    // would leave null, which take_list refuses with "expected an array".
    json["codecs"] = Json::array();
    for (const std::string& codec : settings.codecs) json["codecs"].push_back(codec);
    json["ringtone"] = optional_text(settings.ringtone);
    json["presence"] = settings.presence;
    json["handleLinks"] = settings.handleLinks;
    json["shortcuts"] = Json::array();
    for (const Shortcut& shortcut : settings.shortcuts) json["shortcuts"].push_back(to_json(shortcut));
    return json;
}

Result<Settings> read_settings(const Json& value) { return detail::read_object(value, kSettingsFields); }

Settings load_settings() {
    // A missing or unreadable file gives no value, and the default record is returned; the error
    // is dropped.
    LoadedFile<Settings> file = load_json_file<Settings>(kSettingsFile, read_settings, &kSettingsKeys);
    return file.value ? std::move(*file.value) : Settings{};
}

Result<void> save_settings(const Settings& settings) {
    Result<Json> json = to_json(settings);
    if (!json) return Error{json.error()};
    const std::string text = write_json(*json, JsonStyle::Indented);
    // The text is built before the lock is taken. The guard lives to the end of the function, so
    // the lock is held through save_json_file.
    auto lock = lock_data_file(kSettingsFile);
    return save_json_file<Settings>(kSettingsFile, text, read_settings, &kSettingsKeys);
}

}  // namespace quenby::store
