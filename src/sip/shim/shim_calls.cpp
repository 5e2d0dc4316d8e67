// Account slots, the calling account, calls, hold, DTMF and transfers.
#include "shim_internal.h"

namespace quenby::shim {

namespace {

// Slots run from 0 to kSlotCount - 1. The -1 used for "no default slot" fails this check, which is
// how callers see that there is no default.
bool valid_slot(int slot) { return slot >= 0 && slot < kSlotCount; }

// pjsua checks most call ids itself, but not all of them (resuming a call indexes its call
// table unchecked), and call ids reach the shim from outside. Ids that cannot name a call
// get the answer pjsua's own checks give.
bool valid_call(int call_id) { return call_id >= 0 && call_id < kMaxCalls; }

// The calls pjsua holds now; false when the enumeration fails.
bool enum_calls(pjsua_call_id (&ids)[kMaxCalls], unsigned& count) {
    // count is both input and output: it goes in as the array's capacity and comes back as the
    // number of ids pjsua wrote.
    count = kMaxCalls;
    return pjsua_enum_calls(ids, &count) == PJ_SUCCESS;
}

}  // namespace

// Picks the account a new call goes out on. It is the default slot's account when that slot is in
// range and filled, and otherwise the local account made by shim_init. For example, with
// default_slot 2 and slot 2 empty, it returns local_account. Before start-up that is -1, because
// reset_state sets it so.
pjsua_acc_id calling_account() {
    int slot = g_shim.default_slot.load();
    if (valid_slot(slot)) {
        int account = g_shim.slot_accounts[slot].load();
        if (account != PJSUA_INVALID_ID) return account;
    }
    return g_shim.local_account.load();
}

// Keeps pjsua's default account in step with calling_account. When calling_account has nothing to
// offer, pjsua's default is left as it was.
void sync_default_account() {
    pjsua_acc_id account = calling_account();
    if (account != PJSUA_INVALID_ID) pjsua_acc_set_default(account);
}

// A failed enumeration counts as "no other call active".
bool other_call_active(pjsua_call_id except) {
    pjsua_call_id ids[kMaxCalls];
    unsigned count = 0;
    if (!enum_calls(ids, count)) return false;
    for (unsigned i = 0; i < count; ++i) {
        if (ids[i] != except && pjsua_call_is_active(ids[i])) return true;
    }
    return false;
}

// Puts on hold only calls that are confirmed and have active media. Ringing, unanswered or already
// held calls are left alone, and a failed hold is ignored.
void hold_other_calls(pjsua_call_id except) {
    pjsua_call_id ids[kMaxCalls];
    unsigned count = 0;
    if (!enum_calls(ids, count)) return;
    for (unsigned i = 0; i < count; ++i) {
        if (ids[i] == except) continue;
        pjsua_call_info info;
        if (pjsua_call_get_info(ids[i], &info) != PJ_SUCCESS) continue;
        if (info.state == PJSIP_INV_STATE_CONFIRMED && info.media_status == PJSUA_CALL_MEDIA_ACTIVE) {
            pjsua_call_set_hold(ids[i], nullptr);
        }
    }
    // Cleared whether or not any call was actually held.
    g_shim.conference_on = 0;
}

// Only calls in the answering (UAS) role count, while they are still INCOMING or EARLY, meaning
// not yet answered. An outgoing call in its early state does not count.
bool other_incoming_ringing(pjsua_call_id except) {
    pjsua_call_id ids[kMaxCalls];
    unsigned count = 0;
    if (!enum_calls(ids, count)) return false;
    for (unsigned i = 0; i < count; ++i) {
        if (ids[i] == except) continue;
        pjsua_call_info info;
        if (pjsua_call_get_info(ids[i], &info) != PJ_SUCCESS) continue;
        if (info.role == PJSIP_ROLE_UAS &&
            (info.state == PJSIP_INV_STATE_INCOMING || info.state == PJSIP_INV_STATE_EARLY)) {
            return true;
        }
    }
    return false;
}

// Gives -1 for the invalid id and for any account that sits in no slot, such as the local account.
// This matches the -1 that ShimEvent.account_slot uses.
int slot_of_account(pjsua_acc_id account) {
    if (account == PJSUA_INVALID_ID) return -1;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (g_shim.slot_accounts[slot].load() == account) return slot;
    }
    return -1;
}

}  // namespace quenby::shim

using namespace quenby::shim;

extern "C" int shim_account_set(int slot, const char* identity_uri, const char* registrar_uri,
                                const char* user_name, const char* password, int srtp_mode, int ice) {
    if (!is_started()) return SHIM_EINVALIDOP;
    if (!valid_slot(slot)) return SHIM_EINVAL;
    shim_register_thread();

    // The slot is emptied before the old account is deleted, so from here on the old account maps
    // to no slot. If pjsua_acc_add fails below, the slot stays empty and the old account stays
    // deleted.
    int old = g_shim.slot_accounts[slot].exchange(-1);
    if (old != PJSUA_INVALID_ID) pjsua_acc_del(old);

    pjsua_acc_config config;
    pjsua_acc_config_default(&config);
    config.id = to_pj(identity_uri);
    config.reg_uri = to_pj(registrar_uri);
    config.cred_count = 1;
    // A realm of "*" lets this one credential answer a challenge from any realm.
    config.cred_info[0].realm = pj_str(const_cast<char*>("*"));
    config.cred_info[0].scheme = pj_str(const_cast<char*>("digest"));
    config.cred_info[0].username = to_pj(user_name);
    config.cred_info[0].data_type = PJSIP_CRED_DATA_PLAIN_PASSWD;
    config.cred_info[0].data = to_pj(password);
    config.mwi_enabled = PJ_TRUE;
    // 1 maps to optional and 2 to mandatory. Any other value, such as 0, 3 or -1, disables SRTP.
    config.use_srtp = srtp_mode == 1   ? PJMEDIA_SRTP_OPTIONAL
                      : srtp_mode == 2 ? PJMEDIA_SRTP_MANDATORY
                                       : PJMEDIA_SRTP_DISABLED;
    config.srtp_secure_signaling = 0;
    // The shim-wide STUN flag is read once, when the account is set.
    const pjsua_stun_use stun = g_shim.stun_on.load() ? PJSUA_STUN_USE_DEFAULT : PJSUA_STUN_USE_DISABLED;
    config.sip_stun_use = stun;
    config.media_stun_use = stun;
    config.ice_cfg_use = PJSUA_ICE_CONFIG_USE_CUSTOM;
    config.ice_cfg.enable_ice = ice ? PJ_TRUE : PJ_FALSE;

    // The account must sit in its slot before the registrar can answer: a fast answer on
    // pjsua's threads would otherwise find no slot and go unreported. So registration starts
    // here, once the slot is filled, instead of inside pjsua_acc_add.
    const bool registers = config.reg_uri.slen > 0;
    config.register_on_acc_add = PJ_FALSE;

    pjsua_acc_id account = PJSUA_INVALID_ID;
    pj_status_t status = pjsua_acc_add(&config, PJ_FALSE, &account);
    if (status != PJ_SUCCESS) return status;
    g_shim.slot_accounts[slot] = account;
    if (registers) pjsua_acc_set_registration(account, PJ_TRUE);  // as pjsua_acc_add would: result not looked at

    // The default moves only when there is none or when it points at an empty slot. For example,
    // with slot 0 filled and the default on it, setting slot 2 leaves the default on 0. With the
    // default at -1, setting slot 2 makes 2 the default.
    int current = g_shim.default_slot.load();
    if (!valid_slot(current) || g_shim.slot_accounts[current].load() == PJSUA_INVALID_ID) {
        g_shim.default_slot = slot;
    }
    // This runs even when the default slot did not move, because refilling the default slot gives
    // it a new pjsua account id.
    sync_default_account();
    return PJ_SUCCESS;
}

extern "C" int shim_account_remove(int slot) {
    if (!is_started()) return SHIM_EINVALIDOP;
    if (!valid_slot(slot)) return SHIM_EINVAL;
    shim_register_thread();

    pj_status_t result = PJ_SUCCESS;
    int account = g_shim.slot_accounts[slot].exchange(-1);
    // Removing an already empty slot still returns success.
    if (account != PJSUA_INVALID_ID) result = pjsua_acc_del(account);

    // The default passes to the lowest filled slot, or to -1 when every slot is empty. In that
    // case calling_account falls back to the local account.
    if (g_shim.default_slot.load() == slot) {
        int next = -1;
        for (int s = 0; s < kSlotCount; ++s) {
            if (g_shim.slot_accounts[s].load() != PJSUA_INVALID_ID) {
                next = s;
                break;
            }
        }
        g_shim.default_slot = next;
    }
    sync_default_account();
    return result;
}

extern "C" int shim_account_set_default(int slot) {
    if (!is_started()) return SHIM_EINVALIDOP;
    // An empty slot is refused, so default_slot only ever names a filled slot or is -1 when set
    // through here.
    if (!valid_slot(slot) || g_shim.slot_accounts[slot].load() == PJSUA_INVALID_ID) return SHIM_EINVAL;
    shim_register_thread();
    g_shim.default_slot = slot;
    return pjsua_acc_set_default(g_shim.slot_accounts[slot].load());
}

extern "C" int shim_make_call(const char* target_uri, int* call_id_out) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    // A null target is checked as an empty text and fails here. Because the check comes before
    // hold_other_calls, a bad URI leaves the existing calls untouched.
    if (pjsua_verify_sip_url(target_uri ? target_uri : "") != PJ_SUCCESS) return SHIM_EINVALIDURI;

    // Passing PJSUA_INVALID_ID excepts no call, so every active call is held before dialling. If
    // the new call then fails, those calls remain held.
    hold_other_calls(PJSUA_INVALID_ID);

    pj_str_t target = to_pj(target_uri);
    pjsua_call_id call = PJSUA_INVALID_ID;
    pj_status_t status = pjsua_call_make_call(calling_account(), &target, nullptr, nullptr, nullptr, &call);
    if (status != PJ_SUCCESS) return status;
    if (call_id_out) *call_id_out = call;
    return PJ_SUCCESS;
}

// The answered call itself is excepted from the hold, and it is accepted with 200.
extern "C" int shim_answer(int call_id) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    if (!valid_call(call_id)) return SHIM_EINVAL;
    hold_other_calls(call_id);
    return pjsua_call_answer(call_id, 200, nullptr, nullptr);
}

extern "C" int shim_hangup(int call_id) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    if (!valid_call(call_id)) return SHIM_EINVAL;
    return pjsua_call_hangup(call_id, 0, nullptr, nullptr);
}

extern "C" int shim_set_hold(int call_id, int hold) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    if (!valid_call(call_id)) return SHIM_EINVAL;
    // Any nonzero hold value holds the call. Zero resumes it with a re-INVITE, which is the resume
    // path that valid_call guards.
    if (hold) return pjsua_call_set_hold(call_id, nullptr);
    return pjsua_call_reinvite(call_id, PJSUA_CALL_UNHOLD, nullptr);
}

extern "C" int shim_send_dtmf(int call_id, const char* digits) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    if (!valid_call(call_id)) return SHIM_EINVAL;
    pj_str_t text = to_pj(digits);
    return pjsua_call_dial_dtmf(call_id, &text);
}

extern "C" int shim_transfer(int call_id, const char* target_uri) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    // The URI is checked before the call id, so shim_transfer(-1, "bad") returns SHIM_EINVALIDURI,
    // not SHIM_EINVAL.
    if (pjsua_verify_sip_url(target_uri ? target_uri : "") != PJ_SUCCESS) return SHIM_EINVALIDURI;
    if (!valid_call(call_id)) return SHIM_EINVAL;
    pj_str_t target = to_pj(target_uri);
    return pjsua_call_xfer(call_id, &target, nullptr);
}

extern "C" int shim_transfer_to_call(int call_id, int destination_call_id) {
    if (!is_started()) return SHIM_EINVALIDOP;
    shim_register_thread();
    // Both ids are range-checked before pjsua_call_xfer_replaces is called, which asks call_id's
    // peer to replace destination_call_id.
    if (!valid_call(call_id) || !valid_call(destination_call_id)) return SHIM_EINVAL;
    return pjsua_call_xfer_replaces(call_id, destination_call_id, 0, nullptr);
}
