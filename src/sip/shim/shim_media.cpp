// Recording, conference mode, audio devices, levels, codecs, STUN, presence and messages.
#include <cstring>

#include "shim_internal.h"

namespace quenby::shim {

namespace {

// Calls with active media and their bridge slots.
unsigned active_call_slots(pjsua_conf_port_id (&slots)[kMaxCalls]) {
    pjsua_call_id ids[kMaxCalls];
    unsigned count = kMaxCalls;
    if (pjsua_enum_calls(ids, &count) != PJ_SUCCESS) return 0;
    unsigned active = 0;
    for (unsigned i = 0; i < count; ++i) {
        pjsua_call_info info;
        if (pjsua_call_get_info(ids[i], &info) != PJ_SUCCESS) continue;
        if (info.media_status == PJSUA_CALL_MEDIA_ACTIVE && info.conf_slot != PJSUA_INVALID_ID) {
            slots[active++] = info.conf_slot;
        }
    }
    return active;
}

// The text in a fixed-size field that a backend may fill to the last byte without a NUL
// (the ALSA backend does so for a device name of 64 bytes or more).
pj_str_t fixed_text(const char* field, size_t size) {
    pj_str_t text;
    text.ptr = const_cast<char*>(field);
    text.slen = static_cast<pj_ssize_t>(strnlen(field, size));
    return text;
}

// pjmedia looks a device index up without bounding it: an index past its list names
// device 0, or reads beyond the list. Every index the shim hands on is checked here first.
bool device_in_list(int index) {
    return index >= 0 && index < static_cast<int>(pjmedia_aud_dev_count());
}

}  // namespace

void link_active_calls(int connect) {
    pjsua_conf_port_id slots[kMaxCalls];
    const unsigned count = active_call_slots(slots);
    for (unsigned a = 0; a < count; ++a) {
        for (unsigned b = 0; b < count; ++b) {
            if (a == b) continue;
            if (connect) {
                pjsua_conf_connect(slots[a], slots[b]);
            } else {
                pjsua_conf_disconnect(slots[a], slots[b]);
            }
        }
    }
}

void destroy_recorder() {
    // Whoever takes the id destroys the recorder: an entry point and the end of the last
    // call may both try at once.
    const int recorder = g_shim.recorder.exchange(PJSUA_INVALID_ID);
    if (recorder != PJSUA_INVALID_ID) pjsua_recorder_destroy(recorder);
}

void connect_to_recorder(pjsua_conf_port_id call_slot) {
    const int recorder = g_shim.recorder.load();
    if (recorder == PJSUA_INVALID_ID) return;
    pjsua_conf_connect(call_slot, pjsua_recorder_get_conf_port(recorder));
}

}  // namespace quenby::shim

using namespace quenby::shim;

extern "C" int shim_recording_start(const char* path) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    if (g_shim.recorder.load() != PJSUA_INVALID_ID) return SHIM_EEXISTS;

    pj_str_t file = to_pj(path);
    pjsua_recorder_id recorder = PJSUA_INVALID_ID;
    pj_status_t status = pjsua_recorder_create(&file, 0, nullptr, 0, 0, &recorder);
    if (status != PJ_SUCCESS) {
        g_shim.recorder = PJSUA_INVALID_ID;
        return status;
    }
    g_shim.recorder = recorder;
    const pjsua_conf_port_id port = pjsua_recorder_get_conf_port(recorder);
    pjsua_conf_connect(0, port);

    pjsua_conf_port_id slots[kMaxCalls];
    const unsigned count = active_call_slots(slots);
    for (unsigned i = 0; i < count; ++i) pjsua_conf_connect(slots[i], port);
    return PJ_SUCCESS;
}

extern "C" void shim_recording_stop(void) {
    if (!is_started()) return;
    shim_register_thread();
    destroy_recorder();
}

extern "C" int shim_set_conference(int enabled) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    g_shim.conference_on = enabled ? 1 : 0;
    if (enabled) {
        pjsua_call_id ids[kMaxCalls];
        unsigned count = kMaxCalls;
        if (pjsua_enum_calls(ids, &count) == PJ_SUCCESS) {
            for (unsigned i = 0; i < count; ++i) {
                pjsua_call_info info;
                if (pjsua_call_get_info(ids[i], &info) == PJ_SUCCESS &&
                    info.media_status == PJSUA_CALL_MEDIA_LOCAL_HOLD) {
                    pjsua_call_reinvite(ids[i], PJSUA_CALL_UNHOLD, nullptr);
                }
            }
        }
    }
    link_active_calls(g_shim.conference_on.load());
    return PJ_SUCCESS;
}

extern "C" int shim_audio_device_count(void) {
    if (!is_started()) return 0;
    shim_register_thread();
    return static_cast<int>(pjmedia_aud_dev_count());
}

extern "C" int shim_audio_device_info(int index, char* name, int name_length, char* driver, int driver_length,
                                      int* input_channels, int* output_channels) {
    if (!is_started() || name_length < 1 || driver_length < 1) return SHIM_EINVALIDOP;
    shim_register_thread();
    if (!device_in_list(index)) return PJMEDIA_EAUD_INVDEV;
    pjmedia_aud_dev_info info;
    pj_status_t status = pjmedia_aud_dev_get_info(index, &info);
    if (status != PJ_SUCCESS) return status;
    copy_text(name, static_cast<size_t>(name_length), fixed_text(info.name, sizeof(info.name)));
    copy_text(driver, static_cast<size_t>(driver_length), fixed_text(info.driver, sizeof(info.driver)));
    if (input_channels) *input_channels = static_cast<int>(info.input_count);
    if (output_channels) *output_channels = static_cast<int>(info.output_count);
    return PJ_SUCCESS;
}

extern "C" int shim_set_sound_devices(int capture_index, int playback_index) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    if ((capture_index >= 0 && !device_in_list(capture_index)) ||
        (playback_index >= 0 && !device_in_list(playback_index))) {
        return PJMEDIA_EAUD_INVDEV;
    }
    // The choice is recorded, and the device opened only when a call or a tone needs it;
    // pjsua closes it again a moment after the last one ends. Opened at once, an idle phone
    // would keep its audio threads running for nothing, and on a device that never blocks
    // (ALSA's null device) those threads spin. A device that is open already (a call is on)
    // changes at once.
    pjsua_snd_dev_param param;
    pjsua_snd_dev_param_default(&param);
    param.capture_dev = capture_index < 0 ? PJMEDIA_AUD_DEFAULT_CAPTURE_DEV : capture_index;
    param.playback_dev = playback_index < 0 ? PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV : playback_index;
    param.mode = PJSUA_SND_DEV_NO_IMMEDIATE_OPEN;
    return pjsua_set_snd_dev2(&param);
}

extern "C" void shim_set_levels(float microphone, float speaker) {
    if (!is_started()) return;
    shim_register_thread();
    pjsua_conf_adjust_rx_level(0, microphone);
    pjsua_conf_adjust_tx_level(0, speaker);
}

extern "C" int shim_codec_count(void) {
    if (!is_started()) return 0;
    shim_register_thread();
    pjsua_codec_info codecs[kMaxCodecs];
    unsigned count = kMaxCodecs;
    if (pjsua_enum_codecs(codecs, &count) != PJ_SUCCESS) return 0;
    return static_cast<int>(count);
}

extern "C" int shim_codec_info(int index, char* id, int id_length, int* priority) {
    if (!is_started() || id_length < 1) return SHIM_EINVALIDOP;
    shim_register_thread();
    pjsua_codec_info codecs[kMaxCodecs];
    unsigned count = kMaxCodecs;
    pj_status_t status = pjsua_enum_codecs(codecs, &count);
    if (status != PJ_SUCCESS) return status;
    if (index < 0 || static_cast<unsigned>(index) >= count) return SHIM_ENOTFOUND;
    copy_text(id, static_cast<size_t>(id_length), codecs[index].codec_id);
    if (priority) *priority = codecs[index].priority;
    return PJ_SUCCESS;
}

extern "C" int shim_codec_set_priority(const char* codec_id, int priority) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    pj_str_t id = to_pj(codec_id);
    return pjsua_codec_set_priority(&id, static_cast<pj_uint8_t>(priority));
}

extern "C" int shim_set_stun(const char* server) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    const bool has_server = server && server[0] != '\0';
    g_shim.stun_on = has_server ? 1 : 0;
    if (!has_server) return PJ_SUCCESS;
    pj_str_t servers[1] = {to_pj(server)};
    return pjsua_update_stun_servers(1, servers, PJ_FALSE);
}

extern "C" void shim_buddies_clear(void) {
    if (!is_started()) return;
    shim_register_thread();
    pjsua_buddy_id ids[kMaxBuddies];
    unsigned count = kMaxBuddies;
    if (pjsua_enum_buddies(ids, &count) != PJ_SUCCESS) return;
    for (unsigned i = 0; i < count; ++i) pjsua_buddy_del(ids[i]);
}

extern "C" int shim_buddy_add(const char* uri) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    if (pjsua_verify_sip_url(uri ? uri : "") != PJ_SUCCESS) return SHIM_EINVALIDURI;
    pjsua_buddy_config config;
    pjsua_buddy_config_default(&config);
    config.uri = to_pj(uri);
    config.subscribe = PJ_TRUE;
    return pjsua_buddy_add(&config, nullptr);
}

extern "C" int shim_message_send(const char* recipient_uri, const char* text) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    if (pjsua_verify_sip_url(recipient_uri ? recipient_uri : "") != PJ_SUCCESS) return SHIM_EINVALIDURI;
    pj_str_t to = to_pj(recipient_uri);
    pj_str_t content = to_pj(text);
    return pjsua_im_send(calling_account(), &to, nullptr, &content, nullptr, nullptr);
}
