/*
 * Quenby's flat interface over pjsua.
 *
 * Every function returns a pjproject status code (0 for success) unless it says otherwise.
 * Texts are NUL-terminated byte strings owned by the caller; results are copied into caller
 * buffers, cut to the given length and always terminated.
 *
 * The entry points are called one at a time (the engine holds its lock around them);
 * pjsua reports events through the callback given to shim_init, on its own threads and
 * also on the calling thread from inside shim_make_call and shim_hangup.
 */
#ifndef QUENBY_SHIM_H
#define QUENBY_SHIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes the shim produces itself (pjproject's values). */
enum {
    SHIM_EINVAL = 70004,        /* PJ_EINVAL */
    SHIM_ENOTFOUND = 70006,     /* PJ_ENOTFOUND */
    SHIM_EINVALIDOP = 70013,    /* PJ_EINVALIDOP */
    SHIM_EEXISTS = 70015,       /* PJ_EEXISTS */
    SHIM_EINVALIDURI = 171039   /* PJSIP_EINVALIDURI */
};

typedef enum ShimEventKind {
    SHIM_EVENT_REGISTRATION = 0,
    SHIM_EVENT_CALL = 1,
    SHIM_EVENT_TRANSFER = 2,
    SHIM_EVENT_MWI = 3,
    SHIM_EVENT_MESSAGE = 4,
    SHIM_EVENT_MESSAGE_FAILED = 5,
    SHIM_EVENT_BUDDY = 6
} ShimEventKind;

/* States of SHIM_EVENT_REGISTRATION. */
enum { SHIM_REG_UNREGISTERED = 0, SHIM_REG_REGISTERED = 1, SHIM_REG_FAILED = 2 };

/* States of SHIM_EVENT_CALL. */
enum {
    SHIM_CALL_CALLING = 0,
    SHIM_CALL_RINGING = 1,
    SHIM_CALL_INCOMING = 2,
    SHIM_CALL_ACTIVE = 3,
    SHIM_CALL_HELD = 4,
    SHIM_CALL_ENDED = 5
};

/* States of SHIM_EVENT_BUDDY. */
enum { SHIM_BUDDY_UNKNOWN = 0, SHIM_BUDDY_ONLINE = 1, SHIM_BUDDY_OFFLINE = 2 };

#define SHIM_REMOTE_URI_SIZE 256
#define SHIM_REASON_SIZE 128
#define SHIM_BODY_SIZE 1024

/* One event. Zero-filled before it is written; a field a kind does not use stays 0 or empty. */
typedef struct ShimEvent {
    int kind;         /* ShimEventKind */
    int state;        /* kind-specific state */
    int call_id;      /* pjsua call id (call and transfer events) */
    int code;         /* SIP status code, or the new-message count of a message-waiting event */
    int account_slot; /* 0..3, -1 for an account in no slot */
    char remote_uri[SHIM_REMOTE_URI_SIZE];
    char reason[SHIM_REASON_SIZE];
    char body[SHIM_BODY_SIZE];
    /* The peer whole, however long (remote_uri holds it cut); null when the record names no
       peer. It lives only as long as the record: a receiver copies the text, not the pointer. */
    const char *remote_full;
} ShimEvent;

/* Called synchronously on the reporting thread; the record lives only during the call. */
typedef void (*ShimEventCallback)(const ShimEvent *event, void *user_data);

/* ---- start-up, shut-down, status codes ---- */
int shim_init(int null_audio, int verify_tls, ShimEventCallback callback, void *user_data);
void shim_shutdown(void);
void shim_strerror(int status, char *buffer, int buffer_length);
int shim_tls_available(void);
void shim_set_dnd(int enabled);
void shim_set_auto_answer(int enabled);
void shim_register_thread(void);

/* ---- accounts, calls and transfers ---- */
int shim_account_set(int slot, const char *identity_uri, const char *registrar_uri,
                     const char *user_name, const char *password, int srtp_mode, int ice);
int shim_account_remove(int slot);
int shim_account_set_default(int slot);
int shim_make_call(const char *target_uri, int *call_id_out);
int shim_answer(int call_id);
int shim_hangup(int call_id);
int shim_set_hold(int call_id, int hold);
int shim_send_dtmf(int call_id, const char *digits);
int shim_transfer(int call_id, const char *target_uri);
int shim_transfer_to_call(int call_id, int destination_call_id);

/* ---- ringing ---- */
int shim_set_ringtone(const char *path);
int shim_set_ring_device(int device_index);

/* ---- recording, conference, devices, levels, codecs, STUN, presence, messages ---- */
int shim_recording_start(const char *path);
void shim_recording_stop(void);
int shim_set_conference(int enabled);
int shim_audio_device_count(void);
int shim_audio_device_info(int index, char *name, int name_length, char *driver, int driver_length,
                           int *input_channels, int *output_channels);
int shim_set_sound_devices(int capture_index, int playback_index);
void shim_set_levels(float microphone, float speaker);
int shim_codec_count(void);
int shim_codec_info(int index, char *id, int id_length, int *priority);
int shim_codec_set_priority(const char *codec_id, int priority);
int shim_set_stun(const char *server);
void shim_buddies_clear(void);
int shim_buddy_add(const char *uri);
int shim_message_send(const char *recipient_uri, const char *text);

#ifdef __cplusplus
}
#endif

#endif
