/* Quenby's build settings for pjproject. Any change here produces a new dependency cache. */
#ifndef QUENBY_PJ_CONFIG_SITE_H
#define QUENBY_PJ_CONFIG_SITE_H

/* Voice only. */
#define PJMEDIA_HAS_VIDEO 0

/* TLS transport through OpenSSL. */
#define PJ_HAS_SSL_SOCK 1

/* SRTP with SDES keying for mediaEncryption "optional" and "mandatory". */
#define PJMEDIA_HAS_SRTP 1

/* Four account slots plus the local account, with room to spare. */
#define PJSUA_MAX_ACC 8

/* Room for audio device names of up to 127 bytes, as on Windows (the WASAPI driver's
 * endpoint names); pjmedia's Linux default is 64. */
#define PJMEDIA_AUD_DEV_INFO_NAME_LEN 128

#endif
