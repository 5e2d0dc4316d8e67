// Module state and helpers shared by the shim's source files. Nothing here is visible to
// the shim's callers.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <atomic>
#include <mutex>

#include "shim.h"

namespace quenby::shim {

inline constexpr int kSlotCount = 4;
inline constexpr int kMaxCalls = 4;
inline constexpr int kMaxCodecs = 32;
inline constexpr int kMaxBuddies = 256;
inline constexpr int kRingtonePathSize = 520;
inline constexpr const char* kUserAgent = "Quenby/0.1";
inline constexpr const char* kPoolName = "quenby";

// The bridge's side of something that sounds through it while its flag is set (a tone, the
// ringtone player): what the bridge was last told, and whether a thread is bringing the
// bridge in line with the flag right now. Both, and every change of the flag, only under
// `lock`; the bridge calls themselves are made outside it (shim_ring.cpp).
struct BridgeLink {
    std::mutex lock;
    bool connected = false;
    bool applying = false;
};

// One looping tone in the conference bridge.
struct ShimTone {
    std::atomic<pjmedia_port*> port{nullptr};
    std::atomic<int> slot{-1};
    std::atomic<int> playing{0};
    BridgeLink link;
};

// Everything the shim owns. Words that pjsua's callbacks and the entry points both touch
// are atomic; the shim holds no lock of its own across a pjsua call, because pjsua calls
// back into the shim from inside those calls.
struct ShimState {
    std::atomic<ShimEventCallback> event_callback{nullptr};
    std::atomic<void*> event_user_data{nullptr};

    std::atomic<int> started{0};
    std::atomic<int> tls_ok{0};
    std::atomic<int> dnd_on{0};
    std::atomic<int> auto_answer_on{0};
    std::atomic<int> conference_on{0};
    std::atomic<int> stun_on{0};

    pj_pool_t* tone_pool = nullptr;
    std::atomic<int> ringtone_playing{0};
    BridgeLink ringtone_link;
    char ringtone_path[kRingtonePathSize] = {};

    pjsua_transport_id udp_transport = -1;
    std::atomic<int> local_account{-1};
    std::atomic<int> default_slot{-1};
    std::atomic<int> slot_accounts[kSlotCount] = {-1, -1, -1, -1};
    std::atomic<int> recorder{-1};
    std::atomic<int> ringtone_player{-1};

    ShimTone ringback_tone;
    ShimTone ring_tone;
    ShimTone waiting_tone;

    std::atomic<int> ring_device{-1};
    std::atomic<pj_pool_t*> ring_pool{nullptr};
    std::atomic<pjmedia_port*> ring_port{nullptr};
    std::atomic<pjmedia_snd_port*> ring_sound_port{nullptr};
};

extern ShimState g_shim;

inline bool is_started() { return g_shim.started.load() != 0; }

// A pjlib string over a caller's NUL-terminated text, without copying.
pj_str_t to_pj(const char* text);

// Copies at most size-1 bytes of a pjlib string into a buffer and terminates it.
void copy_text(char* out, size_t size, const pj_str_t& text);
void copy_text(char* out, size_t size, const char* text);

// The account that calls and messages go out from: the default slot's account, else the
// local account.
pjsua_acc_id calling_account();

// Makes pjsua's default account equal to the calling account; the result is not looked at.
void sync_default_account();

// pjsua callbacks (installed by shim_init).
void on_incoming_call(pjsua_acc_id acc_id, pjsua_call_id call_id, pjsip_rx_data* rdata);
void on_call_state(pjsua_call_id call_id, pjsip_event* event);
void on_call_media_state(pjsua_call_id call_id);
void on_call_transfer_status(pjsua_call_id call_id, int status, const pj_str_t* status_text,
                             pj_bool_t final, pj_bool_t* continue_notifications);
void on_reg_state(pjsua_acc_id acc_id);
void on_mwi_info(pjsua_acc_id acc_id, pjsua_mwi_info* info);
void on_pager(pjsua_call_id call_id, const pj_str_t* from, const pj_str_t* to,
              const pj_str_t* contact, const pj_str_t* mime_type, const pj_str_t* body,
              pjsip_rx_data* rdata, pjsua_acc_id acc_id);
void on_pager_status(pjsua_call_id call_id, const pj_str_t* to, const pj_str_t* body,
                     void* user_data, pjsip_status_code status, const pj_str_t* reason);
void on_buddy_state(pjsua_buddy_id buddy_id);

// Adds the module that answers 486 to new incoming calls the phone will not keep, before
// pjsua makes calls of them (after pjsua_init; pjsua_destroy removes it).
pj_status_t register_busy_module();

// Calls and accounts.
bool other_call_active(pjsua_call_id except);
void hold_other_calls(pjsua_call_id except);
bool other_incoming_ringing(pjsua_call_id except);
int slot_of_account(pjsua_acc_id account);

// Hands one finished record to the callback, when there is one.
void emit(const ShimEvent& event);
void emit_call_event(pjsua_call_id call_id, int state, const pjsua_call_info& info);

// Header lookup in a text body: the value after "Name:", or null when no line matches.
const char* find_header(const char* text, const char* name);

// Tones and ringing.
pj_status_t tone_create(ShimTone& tone, const char* name, const pjsua_media_config& media,
                        int freq1, int freq2, int on_ms, int off_ms, int count, int last_off_ms);
void tone_start(ShimTone& tone);
void tone_stop(ShimTone& tone);
void tone_destroy(ShimTone& tone);
// Ringing and tone changes (tone_start, tone_stop, start_ringing, stop_ringing) do nothing
// while ringing is closed. open_ringing, at start-up, clears every tone flag and lets them
// run again; close_ringing, first in shut-down, refuses them from then on, waits until those
// in progress on other threads are done and stops all ringing. tone_destroy runs only when
// ringing is closed or not yet used.
void start_ringing(int call_waiting);
void stop_ringing();
void open_ringing();
void close_ringing();
int ring_device_start();
void ring_device_stop();

// Recording and conference.
void link_active_calls(int connect);
void destroy_recorder();
void connect_to_recorder(pjsua_conf_port_id call_slot);

}  // namespace quenby::shim

#ifdef QUENBY_SHIM_TEST_SEAMS
// Test seam, only in the test build of the shim: which start-up step to fail, for the steps
// at which pjsua cannot be made to fail for real. 0 (the default) fails nothing.
extern "C" void shim_test_fail_start_step(int step);
// Test seam: while set, the certificate authorities that start-up loads for the TLS
// transport are not given out, as if their loading took that long.
extern "C" void shim_test_hold_authorities(int hold);
#endif
