// Start-up, shut-down, thread registration and status texts.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/output.h"
#include "shim_internal.h"
#include "wasapi_dev_win.h"

// After pjsua.h, which it needs: pjsua_set_state.
#include <pjsua-lib/pjsua_internal.h>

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

void stop_worker();
void stop_authorities();

// Undoes a start-up that failed at step 6 or later.
pj_status_t fail_start(pj_status_t status) {
    close_ringing();
    destroy_tones();
    stop_worker();
    pjsua_destroy();
    stop_authorities();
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

// The certificate authorities the system trusts, for the TLS transport's connections when
// they verify the server. Loading the system's file takes tens of milliseconds and a few MiB,
// so it is done once, on a thread of its own, when pjlib first asks for the store (the first
// SSL context, made for the first TLS connection), and not at all while no TLS is used; a
// context waits until the load is done. pjlib itself then loads no authority: one made
// without the store fails.
struct Authorities {
    std::mutex mutex;
    std::condition_variable changed;
    bool loaded = false;
    bool held = false;  // test seam: the load is not given out while set
    X509_STORE* store = nullptr;
    std::string file, dir;  // where the system keeps them, read at start-up
    std::thread loader;
};
Authorities g_authorities;

// The authorities where OpenSSL finds them for itself: the file and folder its environment
// variables name, otherwise the ones it was built with. A file that does not load is passed
// over whole, as OpenSSL's own loading does. The folder is searched only for the certificate at
// hand, and one that does not exist is no error.
X509_STORE* load_authorities(const std::string& file, const std::string& dir) {
    X509_STORE* store = X509_STORE_new();
    if (store && !file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) {
        X509_STORE_free(store);
        store = X509_STORE_new();
    }
    // Only records the folder (the loader is no pjlib thread and logs nothing).
    if (store && !dir.empty()) (void)X509_STORE_load_path(store, dir.c_str());
    // The flags pjlib sets on the store of a client's context, set here once so that the store
    // the contexts share does not change under them.
    if (store) X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return store;
}

// pjlib's provider of authorities: the loaded store with a reference for the context that
// takes it, once it is loaded.
void* provide_authorities(void*) {
    std::unique_lock lock(g_authorities.mutex);
    if (!g_authorities.loaded && !g_authorities.loader.joinable()) {
        g_authorities.loader = std::thread([file = g_authorities.file, dir = g_authorities.dir] {
            X509_STORE* store = load_authorities(file, dir);
            std::unique_lock guard(g_authorities.mutex);
            g_authorities.changed.wait(guard, [] { return !g_authorities.held; });
            g_authorities.store = store;
            g_authorities.loaded = true;
            g_authorities.changed.notify_all();
        });
    }
    g_authorities.changed.wait(lock, [] { return g_authorities.loaded; });
    if (!g_authorities.store || X509_STORE_up_ref(g_authorities.store) != 1) return nullptr;
    return g_authorities.store;
}

// Has pjlib take every TLS context's authorities from the system's, loaded when first asked for.
void start_authorities() {
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    if (!file) file = X509_get_default_cert_file();
    const char* dir = secure_getenv(X509_get_default_cert_dir_env());
    if (!dir) dir = X509_get_default_cert_dir();
    {
        std::lock_guard lock(g_authorities.mutex);
        g_authorities.loaded = false;
        g_authorities.file = file;
        g_authorities.dir = dir;
    }
    pj_ssl_sock_set_ca_store_provider(&provide_authorities, nullptr);
}

// Once the TLS transport is gone: no provider, the loader done, the store released.
void stop_authorities() {
    pj_ssl_sock_set_ca_store_provider(nullptr, nullptr);
    if (g_authorities.loader.joinable()) g_authorities.loader.join();
    std::lock_guard lock(g_authorities.mutex);
    X509_STORE_free(g_authorities.store);
    g_authorities.store = nullptr;
    g_authorities.loaded = false;
}

// The stack's worker: one thread of ours polls pjsip's timers and sockets, in place of pjsua's
// own, which wakes every 10 ms. It waits until the earliest timer is due or a socket has
// work, at most kWorkerPollMs. A timer scheduled from another thread that comes before all
// others wakes it through a datagram socket pair registered with pjsip's ioqueue, so that no
// timer (a retransmission, a registration refresh) fires late.
constexpr unsigned kWorkerPollMs = 1000;

struct Worker {
    std::thread thread;
    std::atomic<bool> quit{false};
    std::atomic<bool> wake_sent{false};
    std::atomic<int> wake_fd{-1};  // the sending end
    int read_fd = -1;
    pj_pool_t* pool = nullptr;
    pj_ioqueue_key_t* key = nullptr;
    pj_ioqueue_op_key_t read_op;
    char read_buffer[8];
    pj_timer_heap_t* timer_heap = nullptr;
};
Worker g_worker;
thread_local bool t_is_worker = false;

void wake_worker() {
    const int fd = g_worker.wake_fd.load();
    if (fd < 0 || g_worker.wake_sent.exchange(true)) return;
    const char byte = 'w';
    if (send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) g_worker.wake_sent = false;
}

// Called on the thread that scheduled a timer that became the earliest one. The worker
// itself looks at the timers again before it waits.
void on_earliest_timer(void*) {
    if (!t_is_worker) wake_worker();
}

pj_status_t read_wake() {
    pj_ssize_t size = sizeof(g_worker.read_buffer);
    return pj_ioqueue_recv(g_worker.key, &g_worker.read_op, g_worker.read_buffer, &size, PJ_IOQUEUE_ALWAYS_ASYNC);
}

// A wake-up arrived: the worker is awake and looks at the timers before it waits again.
void on_wake_read(pj_ioqueue_key_t*, pj_ioqueue_op_key_t*, pj_ssize_t bytes_read) {
    g_worker.wake_sent = false;
    if (bytes_read < 0) PJ_PERROR(2, ("shim", static_cast<pj_status_t>(-bytes_read), "Worker wake-up"));
    const pj_status_t status = read_wake();
    if (status != PJ_SUCCESS && status != PJ_EPENDING) PJ_PERROR(1, ("shim", status, "Worker wake-up not read"));
}

void worker_main() {
    pj_thread_desc desc{};
    pj_thread_t* thread = nullptr;
    pj_thread_register(kPoolName, desc, &thread);
    t_is_worker = true;
    while (!g_worker.quit.load()) {
        if (pjsua_handle_events(kWorkerPollMs) < 0) pj_thread_sleep(10);
    }
}

pj_status_t start_worker() {
    pjsip_endpoint* endpoint = pjsua_get_pjsip_endpt();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return PJ_RETURN_OS_ERROR(errno);
    g_worker.read_fd = fds[0];
    g_worker.wake_fd = fds[1];
    g_worker.wake_sent = false;
    g_worker.pool = pjsua_pool_create(kPoolName, 512, 512);
    if (!g_worker.pool) {
        stop_worker();
        return PJ_ENOMEM;
    }
    pj_ioqueue_callback callbacks{};
    callbacks.on_read_complete = &on_wake_read;
    pj_status_t status = pj_ioqueue_register_sock(g_worker.pool, pjsip_endpt_get_ioqueue(endpoint), fds[0], nullptr,
                                                  &callbacks, &g_worker.key);
    if (status != PJ_SUCCESS) {
        stop_worker();
        return status;
    }
    g_worker.read_fd = -1;  // the ioqueue closes it when the key goes
    pj_ioqueue_op_key_init(&g_worker.read_op, sizeof(g_worker.read_op));
    status = read_wake();
    if (status != PJ_SUCCESS && status != PJ_EPENDING) {
        stop_worker();
        return status;
    }
    g_worker.timer_heap = pjsip_endpt_get_timer_heap(endpoint);
    pj_timer_heap_set_wakeup(g_worker.timer_heap, &on_earliest_timer, nullptr);
    g_worker.quit = false;
    g_worker.thread = std::thread(&worker_main);
    return PJ_SUCCESS;
}

// Stops the worker before pjsua is destroyed (pjsua_destroy polls for itself). As pjsua does
// with threads of its own, it first marks pjsua as closing, so that the worker's handlers can
// see the end coming and return.
void stop_worker() {
    const pjsua_state state = pjsua_get_state();
    if (state > PJSUA_STATE_NULL && state < PJSUA_STATE_CLOSING) pjsua_set_state(PJSUA_STATE_CLOSING);
    if (g_worker.thread.joinable()) {
        g_worker.quit = true;
        g_worker.wake_sent = false;
        wake_worker();
        g_worker.thread.join();
    }
    if (g_worker.timer_heap) pj_timer_heap_set_wakeup(g_worker.timer_heap, nullptr, nullptr);
    g_worker.timer_heap = nullptr;
    if (g_worker.key) pj_ioqueue_unregister(g_worker.key);
    g_worker.key = nullptr;
    if (g_worker.read_fd >= 0) close(g_worker.read_fd);
    g_worker.read_fd = -1;
    const int fd = g_worker.wake_fd.exchange(-1);
    if (fd >= 0) close(fd);
    if (g_worker.pool) pj_pool_release(g_worker.pool);
    g_worker.pool = nullptr;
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

extern "C" void shim_test_hold_authorities(int hold) {
    std::lock_guard lock(g_authorities.mutex);
    g_authorities.held = hold != 0;
    g_authorities.changed.notify_all();
}
#endif

// pjsua's console log: each line, without its line end, on the standard output.
static void write_log_line(int /*level*/, const char* data, int length) {
    std::string_view text(data, length > 0 ? static_cast<std::size_t>(length) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    quenby::output::line(quenby::output::Stream::out, text);
}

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
    // The shim runs the stack's worker thread itself (start_worker).
    config.thread_cnt = 0;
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
    // The console's lines go through the process's writer: a standard output that does not
    // drain never holds up the stack's threads.
    logging.cb = &write_log_line;

    pjsua_media_config media;
    pjsua_media_config_default(&media);

    status = test_failure(6, pjsua_init(&config, &logging, &media));
    if (status != PJ_SUCCESS) return fail_start(status);
    status = register_busy_module();
    if (status != PJ_SUCCESS) return fail_start(status);

    status = start_worker();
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
        start_authorities();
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
    stop_worker();
    pjsua_destroy();
    stop_authorities();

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
