// pjsua's callbacks: the incoming-call policy, tones and audio wiring, and the event records.
#include <pjsua-lib/pjsua.h>
#include <pjsua-lib/pjsua_internal.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "shim_internal.h"

namespace quenby::shim {

namespace {

constexpr int kMaxMessageCount = 9999;

// Calls in progress (of either direction) beside which a new incoming call still rings; one
// more is turned away busy.
constexpr unsigned kCallsKept = 2;

// pjsip prints a URI only when all of it fits the buffer; no URI that a received message
// carries comes near this size.
constexpr pj_size_t kMaxPrintedUri = 1u << 20;

ShimEvent new_event(int kind) {
    ShimEvent event;
    std::memset(&event, 0, sizeof(event));
    event.kind = kind;
    return event;
}

bool has_callback() { return g_shim.event_callback.load() != nullptr; }

void answer(pjsua_call_id call_id, unsigned code) {
    pjsua_call_answer(call_id, code, nullptr, nullptr);
}

// A URI printed whole, however long; empty when it cannot be printed.
std::string print_uri(pjsip_uri_context_e context, const void* uri) {
    std::string text;
    if (!uri) return text;
    for (pj_size_t size = 512; size <= kMaxPrintedUri; size *= 2) {
        text.resize(size);
        const int length = pjsip_uri_print(context, uri, text.data(), size);
        if (length >= 0) {
            text.resize(static_cast<size_t>(length));
            return text;
        }
    }
    return {};
}

// The From URI of a received request, printed whole; empty when there is none.
std::string sender_uri(pjsip_rx_data* rdata) {
    if (!rdata || !rdata->msg_info.from) return {};
    return print_uri(PJSIP_URI_IN_FROMTO_HDR, rdata->msg_info.from->uri);
}

std::string text_of(const pj_str_t& text) {
    return text.slen > 0 ? std::string(text.ptr, static_cast<size_t>(text.slen)) : std::string();
}

// The remote party of a call, whole. pjsua's call information holds it cut to a fixed size,
// and for an incoming call pjsip printed it into a fixed buffer when the dialog was made,
// with an error text in its place when it did not fit; so it is read from the dialog: an
// incoming call's From printed anew, an outgoing call's target as it was given.
std::string call_remote(pjsua_call_id call_id, const pjsua_call_info& info) {
    std::string text;
    if (call_id >= 0 && call_id < static_cast<int>(PJ_ARRAY_SIZE(pjsua_var.calls))) {
        PJSUA_LOCK();
        const pjsua_call& call = pjsua_var.calls[call_id];
        const pjsip_dialog* dialog = call.inv ? call.inv->dlg : call.async_call.dlg;
        if (dialog && dialog->role == PJSIP_ROLE_UAS) {
            if (dialog->remote.info) text = print_uri(PJSIP_URI_IN_FROMTO_HDR, dialog->remote.info->uri);
        } else if (dialog) {
            text = text_of(dialog->remote.info_str);
        }
        PJSUA_UNLOCK();
    }
    return text.empty() ? text_of(info.remote_info) : text;
}

// Fills both forms of a record's peer: remote_uri cut, remote_full whole. The record then
// points into `text`, which must outlive the callback.
void set_remote(ShimEvent& event, const std::string& text) {
    copy_text(event.remote_uri, sizeof(event.remote_uri), pj_str_t{const_cast<char*>(text.c_str()),
                                                                    static_cast<pj_ssize_t>(text.size())});
    event.remote_full = text.c_str();
}

// pjsip keeps a request's body only when the request has a Content-Type, so a text sent
// without one reaches the handler empty. Its body is whatever follows the blank line that
// ends the header, up to the Content-Length when there is one.
pj_str_t untyped_body(pjsip_rx_data* rdata) {
    pj_str_t out{nullptr, 0};
    if (!rdata || !rdata->msg_info.msg || rdata->msg_info.msg->body || !rdata->msg_info.msg_buf) return out;
    if (pjsip_msg_find_hdr(rdata->msg_info.msg, PJSIP_H_CONTENT_TYPE, nullptr)) return out;
    const char* start = rdata->msg_info.msg_buf;
    const char* end = start + (rdata->msg_info.len > 0 ? rdata->msg_info.len : 0);
    const char* body = nullptr;
    for (const char* p = start; p < end; ++p) {
        if (*p != '\n') continue;
        if (p + 1 < end && p[1] == '\n') {
            body = p + 2;
            break;
        }
        if (p + 2 < end && p[1] == '\r' && p[2] == '\n') {
            body = p + 3;
            break;
        }
    }
    if (!body || body >= end) return out;
    pj_ssize_t length = end - body;
    if (rdata->msg_info.clen && rdata->msg_info.clen->len >= 0 && rdata->msg_info.clen->len < length) {
        length = rdata->msg_info.clen->len;
    }
    out = pj_str_t{const_cast<char*>(body), length};
    return out;
}

// The leading decimal number of a message-summary count ("3/10 (1/2)" reads 3), read the
// way atoi does but never out of range: a count beyond kMaxMessageCount (a server's mistake or
// a hostile one) reads as kMaxMessageCount, and a negative or missing number as 0.
int message_count(const char* value) {
    if (!value) return 0;
    const char* p = value;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '+') ++p;
    int count = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        count = count * 10 + (*p - '0');
        if (count > kMaxMessageCount) return kMaxMessageCount;
    }
    return count;
}

// Whether a call other than `except` is in progress that is not an incoming call still
// ringing.
bool other_call_in_progress(pjsua_call_id except) {
    pjsua_call_id ids[kMaxCalls];
    unsigned count = kMaxCalls;
    if (pjsua_enum_calls(ids, &count) != PJ_SUCCESS) return false;
    for (unsigned i = 0; i < count; ++i) {
        if (ids[i] == except || !pjsua_call_is_active(ids[i])) continue;
        pjsua_call_info info;
        if (pjsua_call_get_info(ids[i], &info) != PJ_SUCCESS) continue;
        const bool ringing_in = info.role == PJSIP_ROLE_UAS &&
                                (info.state == PJSIP_INV_STATE_INCOMING || info.state == PJSIP_INV_STATE_EARLY);
        if (!ringing_in) return true;
    }
    return false;
}

// A new incoming call that will not be kept is answered 486 here, before pjsua makes a call
// of it: pjsua would first open the call's media sockets, and sockets closed only go back to
// the ioqueue after a delay, so a flood of calls turned away by on_incoming_call ran out of
// them and later callers got 500 instead of 486. In-dialog requests and INVITEs that replace
// a call are left to pjsua. A caller turned away here never became a call, so nothing is
// reported for it: a call record always names a call of pjsua's.
pj_bool_t refuse_busy_invite(pjsip_rx_data* rdata) {
    const pjsip_msg* message = rdata ? rdata->msg_info.msg : nullptr;
    if (!message || message->type != PJSIP_REQUEST_MSG || message->line.req.method.id != PJSIP_INVITE_METHOD) {
        return PJ_FALSE;
    }
    if (pjsip_rdata_get_dlg(rdata) || pjsip_rdata_get_tsx(rdata)) return PJ_FALSE;
    if (rdata->msg_info.to && rdata->msg_info.to->tag.slen > 0) return PJ_FALSE;
    static const pj_str_t kReplaces = {const_cast<char*>("Replaces"), 8};
    if (pjsip_msg_find_hdr_by_name(message, &kReplaces, nullptr)) return PJ_FALSE;
    if (!g_shim.dnd_on.load() && pjsua_call_get_count() < kCallsKept) return PJ_FALSE;

    pjsip_endpoint* endpoint = pjsua_get_pjsip_endpt();
    if (pjsip_endpt_respond(endpoint, nullptr, rdata, PJSIP_SC_BUSY_HERE, nullptr, nullptr, nullptr, nullptr) !=
        PJ_SUCCESS) {
        pjsip_endpt_respond_stateless(endpoint, rdata, PJSIP_SC_BUSY_HERE, nullptr, nullptr, nullptr);
    }
    return PJ_TRUE;
}

// Sees requests just before pjsua's own module does.
pjsip_module g_busy_module = [] {
    pjsip_module module;
    pj_bzero(&module, sizeof(module));
    module.name = pj_str(const_cast<char*>("mod-quenby-busy"));
    module.id = -1;
    module.priority = PJSIP_MOD_PRIORITY_APPLICATION - 1;
    module.on_rx_request = &refuse_busy_invite;
    return module;
}();

}  // namespace

pj_status_t register_busy_module() {
    return pjsip_endpt_register_module(pjsua_get_pjsip_endpt(), &g_busy_module);
}

void emit(const ShimEvent& event) {
    ShimEventCallback callback = g_shim.event_callback.load();
    if (callback) callback(&event, g_shim.event_user_data.load());
}

void emit_call_event(pjsua_call_id call_id, int state, const pjsua_call_info& info) {
    if (!has_callback()) return;
    ShimEvent event = new_event(SHIM_EVENT_CALL);
    event.state = state;
    event.call_id = call_id;
    event.account_slot = slot_of_account(info.acc_id);
    const std::string remote = call_remote(call_id, info);
    set_remote(event, remote);
    if (state == SHIM_CALL_ENDED) {
        event.code = info.last_status;
        copy_text(event.reason, sizeof(event.reason), info.last_status_text);
    }
    emit(event);
}

const char* find_header(const char* text, const char* name) {
    if (!text || !name) return nullptr;
    const size_t name_length = std::strlen(name);
    for (const char* line = text; line; ) {
        if (strncasecmp(line, name, name_length) == 0 && line[name_length] == ':') {
            const char* value = line + name_length + 1;
            while (*value == ' ' || *value == '\t') ++value;
            return value;
        }
        line = std::strchr(line, '\n');
        if (line) ++line;
    }
    return nullptr;
}

void on_incoming_call(pjsua_acc_id, pjsua_call_id call_id, pjsip_rx_data*) {
    const bool another_active = other_call_active(call_id);
    if (g_shim.dnd_on.load()) {
        answer(call_id, PJSIP_SC_BUSY_HERE);
        return;
    }
    // The count includes the new call: one call in progress still lets a second one ring.
    // Most calls past that are turned away before pjsua makes them (refuse_busy_invite); this
    // catches one that came in beside another at the same moment.
    if (pjsua_call_get_count() > kCallsKept) {
        answer(call_id, PJSIP_SC_BUSY_HERE);
        return;
    }
    pjsua_call_info info;
    if (pjsua_call_get_info(call_id, &info) != PJ_SUCCESS) return;

    answer(call_id, PJSIP_SC_RINGING);
    emit_call_event(call_id, SHIM_CALL_INCOMING, info);

    if (g_shim.auto_answer_on.load() && !another_active) {
        answer(call_id, PJSIP_SC_OK);
        return;
    }
    start_ringing(another_active ? 1 : 0);
}

void on_call_state(pjsua_call_id call_id, pjsip_event*) {
    pjsua_call_info info;
    if (pjsua_call_get_info(call_id, &info) != PJ_SUCCESS) return;

    switch (info.state) {
    case PJSIP_INV_STATE_CALLING:
        emit_call_event(call_id, SHIM_CALL_CALLING, info);
        break;
    case PJSIP_INV_STATE_EARLY:
        if (info.role == PJSIP_ROLE_UAS) break;
        if (info.media_status != PJSUA_CALL_MEDIA_ACTIVE) tone_start(g_shim.ringback_tone);
        emit_call_event(call_id, SHIM_CALL_RINGING, info);
        break;
    case PJSIP_INV_STATE_CONFIRMED:
        tone_stop(g_shim.ringback_tone);
        stop_ringing();
        // Another incoming call that still rings keeps sounding, now as a waiting call.
        if (other_incoming_ringing(call_id)) start_ringing(1);
        emit_call_event(call_id, SHIM_CALL_ACTIVE, info);
        break;
    case PJSIP_INV_STATE_DISCONNECTED:
        tone_stop(g_shim.ringback_tone);
        stop_ringing();
        if (!other_call_active(call_id)) {
            g_shim.conference_on = 0;
            destroy_recorder();
        } else if (other_incoming_ringing(call_id)) {
            // A call still rings: normally once nothing else is in progress, else it stays a
            // waiting call (the call that ended may have been one that was turned away).
            start_ringing(other_call_in_progress(call_id) ? 1 : 0);
        }
        emit_call_event(call_id, SHIM_CALL_ENDED, info);
        break;
    default:
        break;
    }
}

void on_call_media_state(pjsua_call_id call_id) {
    pjsua_call_info info;
    if (pjsua_call_get_info(call_id, &info) != PJ_SUCCESS) return;

    if (info.media_status == PJSUA_CALL_MEDIA_ACTIVE) {
        tone_stop(g_shim.ringback_tone);
        if (info.conf_slot != PJSUA_INVALID_ID) {
            pjsua_conf_connect(info.conf_slot, 0);
            pjsua_conf_connect(0, info.conf_slot);
            if (g_shim.conference_on.load()) link_active_calls(1);
            connect_to_recorder(info.conf_slot);
        }
        if (info.state == PJSIP_INV_STATE_CONFIRMED) emit_call_event(call_id, SHIM_CALL_ACTIVE, info);
    } else if (info.media_status == PJSUA_CALL_MEDIA_LOCAL_HOLD) {
        emit_call_event(call_id, SHIM_CALL_HELD, info);
    }
}

void on_call_transfer_status(pjsua_call_id call_id, int status, const pj_str_t* status_text,
                             pj_bool_t final, pj_bool_t* continue_notifications) {
    const bool success = status >= 200 && status < 300;
    if (!success && !final && status < 300) return;  // provisional: keep listening

    if (continue_notifications) *continue_notifications = PJ_FALSE;
    if (has_callback()) {
        ShimEvent event = new_event(SHIM_EVENT_TRANSFER);
        event.state = success ? 1 : 0;
        event.call_id = call_id;
        event.code = status;
        if (status_text) copy_text(event.reason, sizeof(event.reason), *status_text);
        emit(event);
    }
    if (success) pjsua_call_hangup(call_id, 0, nullptr, nullptr);
}

void on_reg_state(pjsua_acc_id acc_id) {
    const int slot = slot_of_account(acc_id);
    if (slot < 0 || !has_callback()) return;
    pjsua_acc_info info;
    if (pjsua_acc_get_info(acc_id, &info) != PJ_SUCCESS) return;

    ShimEvent event = new_event(SHIM_EVENT_REGISTRATION);
    event.account_slot = slot;
    event.code = info.status;
    if (info.status / 100 == 2) {
        // Without a registration session pjsua answers "not specified" (all bits set), which
        // means the account no longer holds a registration: count it as an expiry of zero.
        const bool alive = info.expires != 0 && info.expires != PJSIP_EXPIRES_NOT_SPECIFIED;
        event.state = alive ? SHIM_REG_REGISTERED : SHIM_REG_UNREGISTERED;
    } else {
        event.state = SHIM_REG_FAILED;
        copy_text(event.reason, sizeof(event.reason), info.status_text);
    }
    emit(event);
}

void on_mwi_info(pjsua_acc_id acc_id, pjsua_mwi_info* mwi) {
    const int slot = slot_of_account(acc_id);
    if (slot < 0 || !has_callback() || !mwi || !mwi->rdata) return;
    const pjsip_msg* message = mwi->rdata->msg_info.msg;
    if (!message || !message->body || !message->body->data || message->body->len == 0) return;

    char text[512];
    size_t length = message->body->len;
    if (length > sizeof(text) - 1) length = sizeof(text) - 1;
    std::memcpy(text, message->body->data, length);
    text[length] = '\0';

    ShimEvent event = new_event(SHIM_EVENT_MWI);
    event.account_slot = slot;
    const char* waiting = find_header(text, "Messages-Waiting");
    event.state = waiting && strncasecmp(waiting, "yes", 3) == 0 ? 1 : 0;
    event.code = message_count(find_header(text, "Voice-Message"));
    emit(event);
}

void on_pager(pjsua_call_id, const pj_str_t* from, const pj_str_t*, const pj_str_t*,
              const pj_str_t* mime_type, const pj_str_t* body, pjsip_rx_data* rdata, pjsua_acc_id) {
    if (!has_callback()) return;
    pj_str_t text = body ? *body : pj_str_t{nullptr, 0};
    if (text.slen <= 0) text = untyped_body(rdata);
    if (text.slen <= 0) return;
    if (mime_type && mime_type->slen > 0) {
        static constexpr char kPlain[] = "text/plain";
        constexpr size_t kPlainLength = sizeof(kPlain) - 1;
        if (static_cast<size_t>(mime_type->slen) < kPlainLength ||
            strncasecmp(mime_type->ptr, kPlain, kPlainLength) != 0) {
            return;
        }
    }
    ShimEvent event = new_event(SHIM_EVENT_MESSAGE);
    // pjsua prints the sender into a buffer of PJSIP_MAX_URL_SIZE bytes and hands over a
    // placeholder when the address does not fit (inside a call, the dialog's text made the
    // same way); print it again whole.
    std::string sender = sender_uri(rdata);
    if (sender.empty() && from) sender = text_of(*from);
    set_remote(event, sender);
    copy_text(event.body, sizeof(event.body), text);
    emit(event);
}

void on_pager_status(pjsua_call_id, const pj_str_t* to, const pj_str_t* body, void*,
                     pjsip_status_code status, const pj_str_t* reason) {
    if (status / 100 == 2 || !has_callback()) return;
    ShimEvent event = new_event(SHIM_EVENT_MESSAGE_FAILED);
    event.code = status;
    const std::string recipient = to ? text_of(*to) : std::string();
    if (to) set_remote(event, recipient);
    if (reason) copy_text(event.reason, sizeof(event.reason), *reason);
    if (body) copy_text(event.body, sizeof(event.body), *body);
    emit(event);
}

void on_buddy_state(pjsua_buddy_id buddy_id) {
    if (!has_callback()) return;
    pjsua_buddy_info info;
    if (pjsua_buddy_get_info(buddy_id, &info) != PJ_SUCCESS) return;
    ShimEvent event = new_event(SHIM_EVENT_BUDDY);
    event.state = info.status == PJSUA_BUDDY_STATUS_ONLINE    ? SHIM_BUDDY_ONLINE
                  : info.status == PJSUA_BUDDY_STATUS_OFFLINE ? SHIM_BUDDY_OFFLINE
                                                              : SHIM_BUDDY_UNKNOWN;
    // The buddy information holds the URI cut to its buffer; the buddy's own copy is whole.
    std::string uri;
    if (buddy_id >= 0 && buddy_id < static_cast<int>(PJ_ARRAY_SIZE(pjsua_var.buddy))) {
        PJSUA_LOCK();
        uri = text_of(pjsua_var.buddy[buddy_id].uri);
        PJSUA_UNLOCK();
    }
    if (uri.empty()) uri = text_of(info.uri);
    set_remote(event, uri);
    copy_text(event.reason, sizeof(event.reason), info.status_text);
    emit(event);
}

}  // namespace quenby::shim
