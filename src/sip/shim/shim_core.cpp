// Start-up, shut-down, thread registration and status texts.
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "shim_internal.h"
#include "wasapi_dev_win.h"

namespace quenby::shim {

ShimState g_shim;

namespace {

#ifdef QUENBY_SHIM_TEST_SEAMS
// The start-up step a test asked to fail (0: none). Only the test build has it.
std::atomic<int> g_fail_step{0};

pj_status_t test_failure(int step, pj_status_t status) {
    return (status == PJ_SUCCESS && g_fail_step.load() == step) ? PJ_EUNKNOWN : status;
}
#else
constexpr pj_status_t test_failure(int, pj_status_t status) { return status; }
#endif

// Each thread that enters the shim keeps its pjlib descriptor for as long as it lives.
thread_local pj_thread_desc t_thread_desc;
thread_local pj_thread_t* t_thread = nullptr;

struct StatusText {
    int code;
    const char* text;
};

// The shim's own codes. pjsip's texts are only known to pjlib while pjsua runs, so they
// are written out here to answer the same in every state.
constexpr StatusText kOwnTexts[] = {
    {SHIM_EINVAL, "Invalid value or argument (PJ_EINVAL)"},
    {SHIM_ENOTFOUND, "Not found (PJ_ENOTFOUND)"},
    {SHIM_EINVALIDOP, "Invalid operation (PJ_EINVALIDOP)"},
    {SHIM_EEXISTS, "Object already exists (PJ_EEXISTS)"},
    {SHIM_EINVALIDURI, "Invalid URI (PJSIP_EINVALIDURI)"},
};

// Returns every field to its value before start-up, except the two user flags
// (do-not-disturb, auto-answer) and the callback's user data.
void reset_state() {
    g_shim.local_account = -1;
    g_shim.udp_transport = -1;
    g_shim.default_slot = -1;
    g_shim.ring_device = -1;
    for (auto& slot : g_shim.slot_accounts) slot = -1;
    g_shim.ringtone_path[0] = '\0';
    g_shim.recorder = -1;
    g_shim.ringtone_player = -1;
    g_shim.ringtone_playing = 0;
    g_shim.conference_on = 0;
    g_shim.stun_on = 0;
    g_shim.tls_ok = 0;
}

void destroy_tones() {
    tone_destroy(g_shim.ringback_tone);
    tone_destroy(g_shim.ring_tone);
    tone_destroy(g_shim.waiting_tone);
    if (g_shim.tone_pool) {
        pj_pool_release(g_shim.tone_pool);
        g_shim.tone_pool = nullptr;
    }
}

// Undoes a start-up that failed at step 6 or later.
pj_status_t fail_start(pj_status_t status) {
    close_ringing();
    destroy_tones();
    pjsua_destroy();
    reset_state();
    g_shim.event_callback = nullptr;
    return status;
}

pj_status_t create_tones(const pjsua_media_config& media) {
    // Ringback: 440 + 480 Hz, 2 s on, 4 s off.
    pj_status_t status = tone_create(g_shim.ringback_tone, "ringback", media, 440, 480, 2000, 4000, 1, 4000);
    if (status != PJ_SUCCESS) return status;
    // Ring: three 200 ms bursts of 800 + 640 Hz, 100 ms apart, then 3 s of silence.
    status = tone_create(g_shim.ring_tone, "ring", media, 800, 640, 200, 100, 3, 3000);
    if (status != PJ_SUCCESS) return status;
    // Call waiting: two 250 ms beeps of 440 Hz, 150 ms apart, then 8 s of silence.
    return tone_create(g_shim.waiting_tone, "waiting", media, 440, 0, 250, 150, 2, 8000);
}

// Gives the TLS transport the certificate authorities the system trusts, found where OpenSSL
// finds them for itself: the file and folder its environment variables name, otherwise the
// ones it was built with. pjlib trusts no authority it is not given. It also fails every
// connection when the file it is given does not load, where OpenSSL's own loading passes over
// such a file, so the file is handed on only when it loads. The folder is searched only for
// the certificate at hand, and one that does not exist is no error.
void use_system_authorities(pjsip_tls_setting& tls) {
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    if (!file) file = X509_get_default_cert_file();
    const char* dir = secure_getenv(X509_get_default_cert_dir_env());
    if (!dir) dir = X509_get_default_cert_dir();

    X509_STORE* store = X509_STORE_new();
    if (store && *file && X509_STORE_load_file(store, file) == 1) tls.ca_list_file = to_pj(file);
    X509_STORE_free(store);
    ERR_clear_error();
    if (*dir) tls.ca_list_path = to_pj(dir);
}

}  // namespace

pj_str_t to_pj(const char* text) {
    return pj_str(const_cast<char*>(text ? text : ""));
}

void copy_text(char* out, size_t size, const pj_str_t& text) {
    if (!out || size == 0) return;
    size_t n = text.slen > 0 ? static_cast<size_t>(text.slen) : 0;
    if (n > size - 1) n = size - 1;
    if (n) std::memcpy(out, text.ptr, n);
    out[n] = '\0';
}

void copy_text(char* out, size_t size, const char* text) {
    copy_text(out, size, to_pj(text));
}

}  // namespace quenby::shim

using namespace quenby::shim;

#ifdef QUENBY_SHIM_TEST_SEAMS
extern "C" void shim_test_fail_start_step(int step) {
    g_fail_step = step;
}
#endif

extern "C" int shim_init(int null_audio, int verify_tls, ShimEventCallback callback, void* user_data) {
    if (is_started()) return SHIM_EEXISTS;
    open_ringing();

    pj_status_t status = pjsua_create();
    if (status != PJ_SUCCESS) return status;

    g_shim.event_user_data = user_data;
    g_shim.event_callback = callback;
    pjsip_cfg()->endpt.disable_tcp_switch = PJ_TRUE;

    pjsua_config config;
    pjsua_config_default(&config);
    config.max_calls = kMaxCalls;
    config.user_agent = to_pj(kUserAgent);
    config.cb.on_incoming_call = &on_incoming_call;
    config.cb.on_call_state = &on_call_state;
    config.cb.on_call_media_state = &on_call_media_state;
    config.cb.on_reg_state = &on_reg_state;
    config.cb.on_call_transfer_status = &on_call_transfer_status;
    config.cb.on_mwi_info = &on_mwi_info;
    config.cb.on_buddy_state = &on_buddy_state;
    // The variant with the received request: the handler reads what pjsua's text misses.
    config.cb.on_pager2 = &on_pager;
    config.cb.on_pager_status = &on_pager_status;

    pjsua_logging_config logging;
    pjsua_logging_config_default(&logging);
    logging.level = 3;
    logging.console_level = 3;

    pjsua_media_config media;
    pjsua_media_config_default(&media);

    status = test_failure(6, pjsua_init(&config, &logging, &media));
    if (status != PJ_SUCCESS) return fail_start(status);
    status = register_busy_module();
    if (status != PJ_SUCCESS) return fail_start(status);

    // The WASAPI devices follow the stack's own sound driver in pjmedia's device list.
    status = pjmedia_aud_register_factory(&pjmedia_wasapi_factory);
    if (status != PJ_SUCCESS) PJ_PERROR(2, ("shim", status, "WASAPI driver not registered"));

    pjsua_transport_config transport;
    pjsua_transport_config_default(&transport);
    pjsua_transport_id udp = -1;
    status = test_failure(7, pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transport, &udp));
    if (status != PJ_SUCCESS) return fail_start(status);
    g_shim.udp_transport = udp;

    pjsua_transport_config_default(&transport);
    status = pjsua_transport_create(PJSIP_TRANSPORT_TCP, &transport, nullptr);
    if (status != PJ_SUCCESS) return fail_start(status);

    pjsua_transport_config_default(&transport);
    if (verify_tls) {
        transport.tls_setting.verify_server = PJ_TRUE;
        use_system_authorities(transport.tls_setting);
    }
    status = test_failure(-7, pjsua_transport_create(PJSIP_TRANSPORT_TLS, &transport, nullptr));
    g_shim.tls_ok = status == PJ_SUCCESS ? 1 : 0;

    pjsua_acc_id local = -1;
    status = test_failure(8, pjsua_acc_add_local(udp, PJ_TRUE, &local));
    if (status != PJ_SUCCESS) return fail_start(status);
    g_shim.local_account = local;

    if (null_audio) {
        status = pjsua_set_null_snd_dev();
        if (status != PJ_SUCCESS) return fail_start(status);
    }

    g_shim.tone_pool = pjsua_pool_create(kPoolName, 1000, 1000);

    status = test_failure(11, g_shim.tone_pool ? create_tones(media) : PJ_ENOMEM);
    if (status != PJ_SUCCESS) return fail_start(status);

    status = test_failure(12, pjsua_start());
    if (status != PJ_SUCCESS) return fail_start(status);

    g_shim.started = 1;
    return PJ_SUCCESS;
}

extern "C" void shim_shutdown(void) {
    if (!is_started()) return;
    shim_register_thread();
    g_shim.event_callback = nullptr;
    // From here on pjsua's threads (and pjsua_destroy, reporting the calls it ends) may still
    // run the call handlers, but they no longer start or stop any ringing.
    close_ringing();

    destroy_recorder();
    int player = g_shim.ringtone_player.exchange(-1);
    if (player != PJSUA_INVALID_ID) pjsua_player_destroy(player);
    g_shim.conference_on = 0;
    g_shim.stun_on = 0;
    destroy_tones();
    pjsua_destroy();

    reset_state();
    g_shim.started = 0;
}

extern "C" void shim_strerror(int status, char* buffer, int buffer_length) {
    if (!buffer || buffer_length < 1) return;
    for (const auto& own : kOwnTexts) {
        if (own.code == status) {
            copy_text(buffer, static_cast<size_t>(buffer_length), own.text);
            return;
        }
    }
    pj_str_t text = pj_strerror(status, buffer, static_cast<pj_size_t>(buffer_length));
    // pj_strerror writes into the buffer but may leave it unterminated when it is cut.
    size_t n = text.slen > 0 ? static_cast<size_t>(text.slen) : 0;
    if (n > static_cast<size_t>(buffer_length) - 1) n = static_cast<size_t>(buffer_length) - 1;
    if (text.ptr != buffer && n) std::memmove(buffer, text.ptr, n);
    buffer[n] = '\0';
}

extern "C" int shim_tls_available(void) {
    return is_started() && g_shim.tls_ok.load() ? 1 : 0;
}

extern "C" void shim_set_dnd(int enabled) {
    g_shim.dnd_on = enabled;
}

extern "C" void shim_set_auto_answer(int enabled) {
    g_shim.auto_answer_on = enabled;
}

extern "C" void shim_register_thread(void) {
    if (!is_started() || pj_thread_is_registered()) return;
    std::memset(t_thread_desc, 0, sizeof(t_thread_desc));
    t_thread = nullptr;
    pj_thread_register(kPoolName, t_thread_desc, &t_thread);
}
