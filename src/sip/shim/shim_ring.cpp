// The three built-in tones, the ringing decision, the ringtone player and the ring device.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "shim_internal.h"

namespace quenby::shim {

namespace {

constexpr unsigned kRingClockRate = 16000;
constexpr unsigned kRingSamplesPerFrame = 320;  // 20 ms at 16000 Hz, mono
constexpr unsigned kFrameMs = 20;

void fill_tones(pjmedia_tone_desc* tones, int count, int freq1, int freq2, int on_ms, int off_ms,
                int last_off_ms) {
    std::memset(tones, 0, sizeof(pjmedia_tone_desc) * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        tones[i].freq1 = static_cast<short>(freq1);
        tones[i].freq2 = static_cast<short>(freq2);
        tones[i].on_msec = static_cast<short>(on_ms);
        tones[i].off_msec = static_cast<short>(off_ms);
    }
    tones[count - 1].off_msec = static_cast<short>(last_off_ms);
}

// Guards the ringtone path and the publishing of the ring device's objects. Held only for
// copies and pointer swaps, never across a call into pjsua or pjmedia.
std::mutex g_ring_lock;

// The ring device's objects while it rings.
struct RingObjects {
    pjmedia_snd_port* sound_port = nullptr;
    pjmedia_port* port = nullptr;
    pj_pool_t* pool = nullptr;
};

void release(const RingObjects& objects) {
    if (objects.sound_port) {
        pjmedia_snd_port_disconnect(objects.sound_port);
        pjmedia_snd_port_destroy(objects.sound_port);
    }
    if (objects.port) pjmedia_port_destroy(objects.port);
    if (objects.pool) pj_pool_release(objects.pool);
}

// Ringing and tone changes arrive from pjsua's threads and from the engine's. Shut-down
// closes this gate first and then waits until every change already inside has left, so that
// nothing it tears down is touched again and nothing rings anew once it began. The gate is
// two counters, not a lock: a change never waits, and nothing is held across a call into
// pjsua or pjmedia (those calls may call back into the shim on the same thread).
std::atomic<int> g_ringing_closed{0};
std::atomic<int> g_ringing_inside{0};

class RingingPass {
public:
    RingingPass() {
        g_ringing_inside.fetch_add(1);
        open_ = g_ringing_closed.load() == 0;
    }
    ~RingingPass() { g_ringing_inside.fetch_sub(1); }
    RingingPass(const RingingPass&) = delete;
    RingingPass& operator=(const RingingPass&) = delete;
    explicit operator bool() const { return open_; }

private:
    bool open_ = false;
};

// Sets an on/off flag and makes the bridge follow it, so that once every change has returned
// the bridge sounds exactly what the flags say. The flag changes under the link's lock, but
// the bridge calls are made outside it: pjsua_conf_connect takes pjsua's own lock, which pjsua
// holds while it calls the handlers that ring. One thread at a time applies; a change made
// on another thread meanwhile only sets the flag, and the applying thread goes round again
// until the bridge matches the flag it finds on leaving. `apply(on)` connects or disconnects.
template <class Apply>
void switch_link(std::atomic<int>& flag, BridgeLink& link, bool on, Apply apply) {
    {
        std::lock_guard guard(link.lock);
        if ((flag.load() != 0) == on) return;
        flag = on ? 1 : 0;
        if (link.applying) return;
        link.applying = true;
    }
    bool target = on;
    for (;;) {
        apply(target);
        std::lock_guard guard(link.lock);
        link.connected = target;
        target = flag.load() != 0;
        if (target == link.connected) {
            link.applying = false;
            return;
        }
    }
}

// Back to silent and unconnected, with nobody applying: at creation and at start-up only.
void reset_link(std::atomic<int>& flag, BridgeLink& link) {
    std::lock_guard guard(link.lock);
    flag = 0;
    link.connected = false;
    link.applying = false;
}

// Connects a tone, or disconnects it and rewinds it to the start of its pattern.
void apply_tone(ShimTone& tone, bool on) {
    const int slot = tone.slot.load();
    if (on) {
        if (slot != PJSUA_INVALID_ID) pjsua_conf_connect(slot, 0);
        return;
    }
    if (slot != PJSUA_INVALID_ID) pjsua_conf_disconnect(slot, 0);
    if (pjmedia_port* port = tone.port.load()) pjmedia_tonegen_rewind(port);
}

// Connects the ringtone player from the start of its file, or disconnects it.
void apply_ringtone(bool on) {
    const int player = g_shim.ringtone_player.load();
    if (player == PJSUA_INVALID_ID) return;
    if (on) {
        pjsua_player_set_pos(player, 0);
        pjsua_conf_connect(pjsua_player_get_conf_port(player), 0);
    } else {
        pjsua_conf_disconnect(pjsua_player_get_conf_port(player), 0);
    }
}

void start_tone_now(ShimTone& tone) {
    if (tone.slot.load() == PJSUA_INVALID_ID) return;
    switch_link(tone.playing, tone.link, true, [&tone](bool on) { apply_tone(tone, on); });
}

void stop_tone_now(ShimTone& tone) {
    switch_link(tone.playing, tone.link, false, [&tone](bool on) { apply_tone(tone, on); });
}

void stop_ringing_now() {
    ring_device_stop();
    stop_tone_now(g_shim.ring_tone);
    stop_tone_now(g_shim.waiting_tone);
    switch_link(g_shim.ringtone_playing, g_shim.ringtone_link, false, apply_ringtone);
}

// The ring pattern of the ring tone, for the ring device's own generator.
void play_ring_pattern(pjmedia_port* port) {
    pjmedia_tone_desc tones[3];
    fill_tones(tones, 3, 800, 640, 200, 100, 3000);
    pjmedia_tonegen_play(port, 3, tones, PJMEDIA_TONEGEN_LOOP);
}

}  // namespace

pj_status_t tone_create(ShimTone& tone, const char* name, const pjsua_media_config& media,
                        int freq1, int freq2, int on_ms, int off_ms, int count, int last_off_ms) {
    const unsigned samples_per_frame = media.channel_count * media.audio_frame_ptime * media.clock_rate / 1000;
    pj_str_t port_name = to_pj(name);
    pjmedia_port* port = nullptr;
    pj_status_t status = pjmedia_tonegen_create2(g_shim.tone_pool, &port_name, media.clock_rate,
                                                 media.channel_count, samples_per_frame, 16,
                                                 PJMEDIA_TONEGEN_LOOP, &port);
    if (status != PJ_SUCCESS) return status;
    tone.port = port;
    reset_link(tone.playing, tone.link);

    pjmedia_tone_desc tones[PJMEDIA_TONEGEN_MAX_DIGITS];
    fill_tones(tones, count, freq1, freq2, on_ms, off_ms, last_off_ms);
    pjmedia_tonegen_play(port, static_cast<unsigned>(count), tones, PJMEDIA_TONEGEN_LOOP);

    pjsua_conf_port_id slot = PJSUA_INVALID_ID;
    status = pjsua_conf_add_port(g_shim.tone_pool, port, &slot);
    tone.slot = status == PJ_SUCCESS ? slot : PJSUA_INVALID_ID;
    return status;
}

void tone_start(ShimTone& tone) {
    RingingPass pass;
    if (pass) start_tone_now(tone);
}

void tone_stop(ShimTone& tone) {
    RingingPass pass;
    if (pass) stop_tone_now(tone);
}

// Only after close_ringing, or while starting: nobody else reaches the tone.
void tone_destroy(ShimTone& tone) {
    stop_tone_now(tone);
    const int slot = tone.slot.exchange(PJSUA_INVALID_ID);
    if (slot != PJSUA_INVALID_ID) pjsua_conf_remove_port(slot);
    if (pjmedia_port* port = tone.port.exchange(nullptr)) pjmedia_port_destroy(port);
    reset_link(tone.playing, tone.link);
}

void start_ringing(int call_waiting) {
    RingingPass pass;
    if (!pass) return;
    if (call_waiting) {
        start_tone_now(g_shim.waiting_tone);
        return;
    }
    if (g_shim.ring_device.load() >= 0 && ring_device_start()) return;

    if (g_shim.ringtone_player.load() != PJSUA_INVALID_ID) {
        switch_link(g_shim.ringtone_playing, g_shim.ringtone_link, true, apply_ringtone);
        return;
    }
    start_tone_now(g_shim.ring_tone);
}

void stop_ringing() {
    RingingPass pass;
    if (pass) stop_ringing_now();
}

void open_ringing() {
    for (ShimTone* tone : {&g_shim.ringback_tone, &g_shim.ring_tone, &g_shim.waiting_tone}) {
        reset_link(tone->playing, tone->link);
    }
    reset_link(g_shim.ringtone_playing, g_shim.ringtone_link);
    g_ringing_closed = 0;
}

void close_ringing() {
    g_ringing_closed = 1;
    // The changes still inside are short: each makes a few pjsua or pjmedia calls.
    while (g_ringing_inside.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop_ringing_now();
}

int ring_device_start() {
    if (g_shim.ring_sound_port.load()) return 1;

    // Everything is made on the side and published at once, so that a stop running on
    // another thread never releases objects that are still being made.
    char path[kRingtonePathSize];
    {
        std::lock_guard lock(g_ring_lock);
        std::memcpy(path, g_shim.ringtone_path, sizeof(path));
    }
    path[sizeof(path) - 1] = '\0';

    pj_pool_t* pool = pjsua_pool_create("ringdev", 4000, 4000);
    if (!pool) return 0;

    RingObjects made{nullptr, nullptr, pool};
    pj_status_t status;
    if (path[0] != '\0') {
        status = pjmedia_wav_player_port_create(pool, path, kFrameMs, 0, 0, &made.port);
    } else {
        status = pjmedia_tonegen_create2(pool, nullptr, kRingClockRate, 1, kRingSamplesPerFrame, 16,
                                         PJMEDIA_TONEGEN_LOOP, &made.port);
        if (status == PJ_SUCCESS) play_ring_pattern(made.port);
    }
    if (status == PJ_SUCCESS) {
        const pjmedia_audio_format_detail* format =
            pjmedia_format_get_audio_format_detail(&made.port->info.fmt, PJ_TRUE);
        status = pjmedia_snd_port_create_player(pool, g_shim.ring_device.load(), format->clock_rate,
                                                format->channel_count, PJMEDIA_PIA_SPF(&made.port->info), 16, 0,
                                                &made.sound_port);
    }
    if (status == PJ_SUCCESS) status = pjmedia_snd_port_connect(made.sound_port, made.port);
    if (status != PJ_SUCCESS) {
        release(made);
        return 0;
    }

    bool published = false;
    {
        std::lock_guard lock(g_ring_lock);
        if (!g_shim.ring_sound_port.load()) {
            g_shim.ring_sound_port = made.sound_port;
            g_shim.ring_port = made.port;
            g_shim.ring_pool = made.pool;
            published = true;
        }
    }
    // Another thread rang the device first: it keeps ringing with its own objects.
    if (!published) release(made);
    return 1;
}

void ring_device_stop() {
    RingObjects taken;
    {
        std::lock_guard lock(g_ring_lock);
        taken.sound_port = g_shim.ring_sound_port.exchange(nullptr);
        taken.port = g_shim.ring_port.exchange(nullptr);
        taken.pool = g_shim.ring_pool.exchange(nullptr);
    }
    release(taken);
}

}  // namespace quenby::shim

using namespace quenby::shim;

extern "C" int shim_set_ringtone(const char* path) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();

    const bool has_path = path && path[0] != '\0';
    pjsua_player_id player = PJSUA_INVALID_ID;
    if (has_path) {
        pj_str_t file = to_pj(path);
        pj_status_t status = pjsua_player_create(&file, 0, &player);
        if (status != PJ_SUCCESS) return status;
    }
    stop_ringing();
    const int old = g_shim.ringtone_player.exchange(player);
    if (old != PJSUA_INVALID_ID) pjsua_player_destroy(old);

    // The ring device opens the file by this path; a path too long to keep leaves it the
    // built-in pattern.
    std::lock_guard lock(g_ring_lock);
    if (has_path && std::strlen(path) < kRingtonePathSize) {
        copy_text(g_shim.ringtone_path, sizeof(g_shim.ringtone_path), path);
    } else {
        g_shim.ringtone_path[0] = '\0';
    }
    return PJ_SUCCESS;
}

extern "C" int shim_set_ring_device(int device_index) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    if (device_index >= 0) {
        // pjmedia does not bound the index itself: one past its list names device 0.
        pjmedia_aud_dev_info info;
        if (device_index >= static_cast<int>(pjmedia_aud_dev_count()) ||
            pjmedia_aud_dev_get_info(device_index, &info) != PJ_SUCCESS || info.output_count == 0) {
            return SHIM_EINVAL;
        }
    }
    stop_ringing();
    g_shim.ring_device = device_index >= 0 ? device_index : -1;
    return PJ_SUCCESS;
}
