/*
 * Implements the engine over the C shim: each method checks and converts its text arguments, calls
 * one or more shim functions, and turns the integer result into a Status through check_status. Up
 * to kAccountSlots accounts live in slots_, and each slot's id is also written into the
 * process-wide account_ids() table, which event conversion reads to name the account.
 * register_account fills the table before the shim call, and clear_slot empties both.
 * default_account_ supplies the domain and transport that normalize_target appends to bare
 * numbers, so calling, transfer, messaging and presence by number need a registered account.
 */
#include "sip_engine.h"

#include <algorithm>
#include <cstring>

#include "shim.h"
#include "common/utf8.h"
#include "store/text.h"

namespace quenby::sip {

namespace {

// Sizes of the buffers the shim fills. string_from_c_chars reads each buffer up to its first NUL
// or its full size, so a text that fills its buffer with no terminator is still read within
// bounds.
constexpr std::size_t kStatusTextSize = 160;
constexpr std::size_t kCodecIdSize = 64;
constexpr std::size_t kDeviceNameSize = 128;
constexpr std::size_t kDriverNameSize = 32;

// White space in the Unicode sense, the same trim that forms the account id, so that the
// registrar, the credential and the identity agree with it.
std::string trim(const std::string& text) { return std::string(store::trim_whitespace(text)); }

// compare clamps the count to the text's length, so a text shorter than the prefix compares
// unequal instead of throwing.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A nonzero shim result means no device at that index. The driver name is appended unless it is
// "WMME", so "Speakers" under driver "ALSA" becomes "Speakers [ALSA]", and device_index matches on
// that full name.
std::optional<AudioDevice> audio_device_at(int index) {
    char name[kDeviceNameSize] = {};
    char driver[kDriverNameSize] = {};
    int inputs = 0;
    int outputs = 0;
    if (shim_audio_device_info(index, name, sizeof(name), driver, sizeof(driver), &inputs, &outputs) != 0) {
        return std::nullopt;
    }
    std::string device = string_from_c_chars(name, sizeof(name));
    const std::string driver_name = string_from_c_chars(driver, sizeof(driver));
    if (driver_name != "WMME") device += " [" + driver_name + "]";
    return AudioDevice{device, inputs > 0, outputs > 0};
}

// enabled means a priority above 0, which matches set_codecs giving 0 to every codec it leaves
// out.
std::optional<CodecInfo> codec_info_at(int index) {
    char id[kCodecIdSize] = {};
    int priority = 0;
    if (shim_codec_info(index, id, sizeof(id), &priority) != 0) return std::nullopt;
    return CodecInfo{string_from_c_chars(id, sizeof(id)), priority > 0};
}

// The pjmedia index of the first device with this name and direction, or -1.
int device_index(const std::optional<std::string>& name, bool want_input) {
    // An unset name yields -1 without querying any device, as does a name that no device of the
    // wanted direction carries.
    if (!name) return -1;
    const int count = shim_audio_device_count();
    for (int index = 0; index < count; ++index) {
        const auto device = audio_device_at(index);
        // The direction is part of the match, so a name shared by an input and an output resolves
        // to the one asked for.
        if (device && device->name == *name && (want_input ? device->input : device->output)) return index;
    }
    return -1;
}

// UDP adds no parameter. The text is appended both to the registrar and to numbers completed by
// normalize_target.
std::string transport_param(store::TransportKind transport) {
    switch (transport) {
    case store::TransportKind::Tcp: return ";transport=tcp";
    case store::TransportKind::Tls: return ";transport=tls";
    case store::TransportKind::Udp: break;
    }
    return "";
}

// The integer handed to shim_account_set: 0 for disabled, 1 for optional, 2 for mandatory.
int srtp_mode(store::MediaEncryptionMode encryption) {
    switch (encryption) {
    case store::MediaEncryptionMode::Optional: return 1;
    case store::MediaEncryptionMode::Mandatory: return 2;
    case store::MediaEncryptionMode::Disabled: break;
    }
    return 0;
}

}  // namespace

// Zero is success. Any other code is described by shim_strerror into a zeroed buffer, so the error
// text is whatever the shim wrote, cut to kStatusTextSize.
Status check_status(int status) {
    if (status == 0) return ok();
    char text[kStatusTextSize] = {};
    shim_strerror(status, text, static_cast<int>(sizeof(text)));
    return fail(string_from_c_chars(text, sizeof(text)));
}

// An embedded NUL would cut the text short where the shim reads it as a C string, so such text is
// refused instead.
Result<std::string> to_c_string(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return fail("Value contains an invalid character");
    }
    return text;
}

// Removes white-space code points everywhere in the text, not only at the ends: "555 123 4567"
// becomes "5551234567".
std::string remove_unicode_whitespace(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8::decode(text, i, cp);
        if (length == 0) {
            out += text[i];  // not UTF-8: keep the byte as it is
            ++i;
            continue;
        }
        if (!utf8::is_white_space(cp)) out.append(text, i, length);
        i += length;
    }
    return out;
}

// Trims the name, then deletes quotes and angle brackets so it cannot close the quoted display
// name early in register_account's identity. ' "Ann" <x> ' becomes 'Ann x'.
std::string clean_display_name(const std::string& name) {
    std::string cleaned = trim(name);
    std::erase_if(cleaned, [](char c) { return c == '"' || c == '<' || c == '>'; });
    return cleaned;
}

// Position 0 gets 250 and position 1 gets 249; every position from 200 on gets 50. Every listed
// codec therefore stays above 0, and an earlier place means a higher priority.
int codec_priority(std::size_t position) {
    return 250 - static_cast<int>(std::min<std::size_t>(position, 200));
}

float clamp_level(float level) {
    // NaN compares false both ways: treat it as silence rather than pass it on.
    if (!(level >= 0.0f)) return 0.0f;
    // Caps a level at 4.0: 7.5 becomes 4.0, and -1 becomes 0 through the check above.
    return std::min(level, 4.0f);
}

// Indices the shim cannot describe are skipped, so the result may be shorter than count and list
// positions need not equal shim indices.
std::vector<CodecInfo> read_codecs(int count) {
    std::vector<CodecInfo> codecs;
    for (int index = 0; index < count; ++index) {
        if (auto codec = codec_info_at(index)) codecs.push_back(std::move(*codec));
    }
    return codecs;
}

// As with codecs, failed indices are dropped, so positions here are not pjmedia indices;
// device_index queries the shim again for those.
std::vector<AudioDevice> read_audio_devices(int count) {
    std::vector<AudioDevice> devices;
    for (int index = 0; index < count; ++index) {
        if (auto device = audio_device_at(index)) devices.push_back(std::move(*device));
    }
    return devices;
}

PjsipEngine::PjsipEngine(EventSink sink, bool no_audio) : sink_(std::move(sink)), no_audio_(no_audio) {}

void PjsipEngine::emit(SipEvent event) const {
    // With an empty sink, events are dropped.
    if (sink_) sink_(std::move(event));
}

std::optional<int> PjsipEngine::find_slot(const std::string& account_id) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i] && slots_[i]->id == account_id) return static_cast<int>(i);
    }
    return std::nullopt;
}

// Clears the engine slot and the shared table entry; the table write is skipped while the table is
// poisoned. When the cleared slot was the default, the default moves to the lowest occupied slot,
// or becomes unset if none is occupied. The shim is not called here.
void PjsipEngine::clear_slot(int slot) {
    slots_[static_cast<std::size_t>(slot)].reset();
    {
        auto table = account_ids().lock();
        if (!table.poisoned()) (*table)[static_cast<std::size_t>(slot)].clear();
    }
    if (default_account_ == slot) {
        default_account_.reset();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i]) {
                default_account_ = static_cast<int>(i);
                break;
            }
        }
    }
}

Status PjsipEngine::register_account(const store::AccountConfig& account) {
    const std::string username = trim(account.username);
    const std::string domain = trim(account.domain);
    // Both fields are checked after Unicode trimming, so a whitespace-only username is refused.
    if (username.empty() || domain.empty()) return fail("Username and domain are required");

    if (account.transport == store::TransportKind::Tls && shim_tls_available() != 1) {
        return fail("This build of PJSIP has no TLS support");
    }
    const std::string param = transport_param(account.transport);
    const std::string id = store::account_id(account);

    const std::string name = clean_display_name(account.displayName);
    const std::string identity = name.empty() ? "sip:" + id : "\"" + name + "\" <sip:" + id + ">";
    const std::string registrar = "sip:" + domain + param;

    // All four texts are converted before any slot, table or event changes, so a NUL in any of
    // them leaves the engine untouched.
    std::string c_texts[4];
    const std::string* texts[4] = {&identity, &registrar, &username, &account.password};
    for (int i = 0; i < 4; ++i) {
        auto converted = to_c_string(*texts[i]);
        if (!converted) return fail(converted.error());
        c_texts[i] = std::move(converted.value());
    }

    // Registering an id again reuses its slot; otherwise the lowest free slot is taken.
    std::optional<int> slot = find_slot(id);
    if (!slot) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!slots_[i]) {
                slot = static_cast<int>(i);
                break;
            }
        }
    }
    if (!slot) return fail("Quenby supports up to " + std::to_string(kAccountSlots) + " accounts");

    {
        // The table is written before shim_account_set, so shim events for this slot can be
        // matched to the id from then on.
        auto table = account_ids().lock();
        if (!table.poisoned()) (*table)[static_cast<std::size_t>(*slot)] = id;
    }
    emit(RegistrationEvent{RegistrationState::Registering, id, std::nullopt});

    const Status status =
        check_status(shim_account_set(*slot, c_texts[0].c_str(), c_texts[1].c_str(), c_texts[2].c_str(),
                                      c_texts[3].c_str(), srtp_mode(account.mediaEncryption), ice_ ? 1 : 0));
    // Only a successful registration records the domain and transport for normalize_target. The
    // first account that succeeds becomes the default.
    if (status) {
        slots_[static_cast<std::size_t>(*slot)] = AccountSlot{id, domain, param};
        if (!default_account_) default_account_ = *slot;
        return ok();
    }
    // A failure clears the slot, so a failed re-registration also drops the account that held it
    // before.
    clear_slot(*slot);
    emit(RegistrationEvent{RegistrationState::Failed, id, status.error()});
    return status;
}

Status PjsipEngine::unregister(const std::string& account_id) {
    const std::optional<int> slot = find_slot(account_id);
    // An id that is not registered counts as success, and no event is sent.
    if (!slot) return ok();
    // The slot is cleared before the shim removal, and Unregistered is emitted even when that
    // removal fails.
    clear_slot(*slot);
    const int status = shim_account_remove(*slot);
    emit(RegistrationEvent{RegistrationState::Unregistered, account_id, std::nullopt});
    return check_status(status);
}

Status PjsipEngine::set_default_account(const std::string& account_id) {
    const std::optional<int> slot = find_slot(account_id);
    if (!slot) return fail("That account is not registered");
    Status status = check_status(shim_account_set_default(*slot));
    // The default changes only when the shim accepts the slot.
    if (status) default_account_ = *slot;
    return status;
}

// Given " 555 12 " and a default account with domain D over TCP, the result is
// "sip:55512@D;transport=tcp". "x@y" becomes "sip:x@y", and a text starting "sip:" or "sips:" is
// returned as it is once its white space is removed.
Result<std::string> PjsipEngine::normalize_target(const std::string& target) const {
    const std::string compact = remove_unicode_whitespace(target);
    if (compact.empty()) return fail("Enter a number to call");
    if (starts_with(compact, "sip:") || starts_with(compact, "sips:")) return compact;
    if (compact.find('@') != std::string::npos) return "sip:" + compact;
    if (default_account_ && slots_[static_cast<std::size_t>(*default_account_)]) {
        const AccountSlot& account = *slots_[static_cast<std::size_t>(*default_account_)];
        return "sip:" + compact + "@" + account.domain + account.transport_param;
    }
    return fail("No account registered");
}

Result<std::uint32_t> PjsipEngine::make_call(const std::string& target) {
    auto address = normalize_target(target);
    if (!address) return fail(address.error());
    auto text = to_c_string(address.value());
    if (!text) return fail(text.error());
    int call_id = -1;
    const Status status = check_status(shim_make_call(text.value().c_str(), &call_id));
    if (!status) return fail(status.error());
    // The shim's call id is returned as unsigned.
    return static_cast<std::uint32_t>(call_id);
}

Status PjsipEngine::answer(int call_id) { return check_status(shim_answer(call_id)); }

Status PjsipEngine::hangup(int call_id) { return check_status(shim_hangup(call_id)); }

Status PjsipEngine::set_hold(int call_id, bool hold) { return check_status(shim_set_hold(call_id, hold ? 1 : 0)); }

Status PjsipEngine::send_dtmf(int call_id, const std::string& digits) {
    auto text = to_c_string(digits);
    if (!text) return fail(text.error());
    return check_status(shim_send_dtmf(call_id, text.value().c_str()));
}

void PjsipEngine::set_dnd_mode(bool enabled) { shim_set_dnd(enabled ? 1 : 0); }

void PjsipEngine::set_auto_answer_mode(bool enabled) { shim_set_auto_answer(enabled ? 1 : 0); }

void PjsipEngine::shutdown() {
    // Every slot and table entry is cleared without a per-account shim removal and without events;
    // then the shim shuts down.
    for (int slot = 0; slot < kAccountSlots; ++slot) clear_slot(slot);
    shim_shutdown();
}

Status PjsipEngine::blind_transfer(int call_id, const std::string& target) {
    auto address = normalize_target(target);
    if (!address) return fail(address.error());
    auto text = to_c_string(address.value());
    if (!text) return fail(text.error());
    return check_status(shim_transfer(call_id, text.value().c_str()));
}

Status PjsipEngine::transfer_to_call(int call_id, int other_call_id) {
    return check_status(shim_transfer_to_call(call_id, other_call_id));
}

Status PjsipEngine::set_conference(bool enabled) { return check_status(shim_set_conference(enabled ? 1 : 0)); }

Status PjsipEngine::start_recording(const std::string& path) {
    if (!utf8::is_valid(path)) return fail("Invalid recording path");
    auto text = to_c_string(path);
    if (!text) return fail(text.error());
    const Status status = check_status(shim_recording_start(text.value().c_str()));
    // The shim's error text is kept after a prefix.
    if (!status) return fail("Could not start recording: " + status.error());
    return ok();
}

void PjsipEngine::stop_recording() { shim_recording_stop(); }

void PjsipEngine::set_presence_contacts(const std::vector<std::string>& numbers) {
    // The list is rebuilt from scratch. Numbers that cannot be normalized or converted are skipped
    // without an error.
    shim_buddies_clear();
    for (const auto& number : numbers) {
        auto address = normalize_target(number);
        if (!address) continue;
        auto text = to_c_string(address.value());
        if (!text) continue;
        (void)shim_buddy_add(text.value().c_str());
    }
}

Status PjsipEngine::send_message(const std::string& recipient, const std::string& text) {
    auto address = normalize_target(recipient);
    if (!address) return fail(address.error());
    auto to = to_c_string(address.value());
    if (!to) return fail(to.error());
    auto body = to_c_string(text);
    if (!body) return fail(body.error());
    return check_status(shim_message_send(to.value().c_str(), body.value().c_str()));
}

Status PjsipEngine::set_ringtone(const std::optional<std::string>& path) {
    // With no path, the shim receives an empty string.
    std::string file;
    if (path) {
        if (!utf8::is_valid(*path)) return fail("Invalid ringtone path");
        auto text = to_c_string(*path);
        if (!text) return fail(text.error());
        file = std::move(text.value());
    }
    const Status status = check_status(shim_set_ringtone(file.c_str()));
    if (!status) return fail("Could not use that ringtone (it must be a 16-bit PCM WAV file): " + status.error());
    return ok();
}

// ice_ is read only by register_account, so the setting applies to accounts registered afterwards.
void PjsipEngine::set_ice(bool enabled) { ice_ = enabled; }

Status PjsipEngine::set_stun_server(const std::string& server) {
    // The server text is trimmed the same Unicode way as account fields before it reaches the
    // shim.
    auto text = to_c_string(trim(server));
    if (!text) return fail(text.error());
    const Status status = check_status(shim_set_stun(text.value().c_str()));
    if (!status) return fail("Could not set the STUN server: " + status.error());
    return ok();
}

std::vector<CodecInfo> PjsipEngine::list_codecs() { return read_codecs(shim_codec_count()); }

Status PjsipEngine::set_codecs(const std::vector<std::string>& ids) {
    // An empty list changes nothing.
    if (ids.empty()) return ok();
    const std::vector<CodecInfo> codecs = read_codecs(shim_codec_count());
    const auto named = [&](const CodecInfo& codec) { return std::find(ids.begin(), ids.end(), codec.id) != ids.end(); };
    // A list that names no known codec is refused before any priority is set.
    if (std::none_of(codecs.begin(), codecs.end(), named)) return fail("Enable at least one codec");

    // Every known codec gets a priority, 0 for unlisted ones. A shim failure part way through
    // leaves the codecs handled before it changed.
    for (const auto& codec : codecs) {
        const auto position = std::find(ids.begin(), ids.end(), codec.id);
        const int priority =
            position == ids.end() ? 0 : codec_priority(static_cast<std::size_t>(position - ids.begin()));
        auto text = to_c_string(codec.id);
        if (!text) return fail(text.error());
        Status status = check_status(shim_codec_set_priority(text.value().c_str(), priority));
        if (!status) return status;
    }
    return ok();
}

std::vector<AudioDevice> PjsipEngine::list_audio_devices() { return read_audio_devices(shim_audio_device_count()); }

Status PjsipEngine::set_audio_devices(const std::optional<std::string>& microphone,
                                      const std::optional<std::string>& speaker) {
    // Without audio, nothing is sent to the shim and the call reports success.
    if (no_audio_) return ok();
    return check_status(shim_set_sound_devices(device_index(microphone, true), device_index(speaker, false)));
}

Status PjsipEngine::set_ring_device(const std::optional<std::string>& name) {
    if (no_audio_) return ok();
    return check_status(shim_set_ring_device(device_index(name, false)));
}

void PjsipEngine::set_levels(float microphone, float speaker) {
    // Both levels pass through clamp_level, so the shim only sees values from 0 to 4.
    shim_set_levels(clamp_level(microphone), clamp_level(speaker));
}

}  // namespace quenby::sip
