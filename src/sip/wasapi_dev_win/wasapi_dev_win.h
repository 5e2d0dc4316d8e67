/* The WASAPI audio-device driver for pjmedia's audio-device layer. */
#ifndef QUENBY_WASAPI_DEV_WIN_H
#define QUENBY_WASAPI_DEV_WIN_H

#include <pjmedia-audiodev/audiodev_imp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the driver's factory; the audio subsystem calls it when the driver is registered
 * (pjmedia_aud_register_factory) and initialises it right after. */
pjmedia_aud_dev_factory *pjmedia_wasapi_factory(pj_pool_factory *pf);

#ifdef __cplusplus
}
#endif

#endif
