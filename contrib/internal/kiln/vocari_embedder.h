/*
 * The library's C interface for host programs: ten functions, the host listener and
 * the event codes it is called with. Each event carries either no text (NULL) or a
 * NUL-terminated JSON text that the host owns and releases with free().
 *
 * One handle at a time per process. No error codes: a handle that cannot be made is
 * NULL; a NULL listener is a fatal check.
 *
 * Compiles as C and as C++.
 */
#ifndef CONTRIB_INTERNAL_KILN_VOCARI_EMBEDDER_H_
#define CONTRIB_INTERNAL_KILN_VOCARI_EMBEDDER_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VOCARI_EXPORT __attribute__((visibility("default")))
#else
#define VOCARI_EXPORT
#endif

typedef struct vocari_handle vocari_handle;

/* Called on the manager thread and on the activity thread. */
typedef void (*vocari_event_listener)(int event_code, char* json);

enum {
  VOCARI_EVENT_START_FINISHED = 0,
  VOCARI_EVENT_CONVERSATION_TURN_STARTED = 1,
  VOCARI_EVENT_CONVERSATION_TURN_TIMEOUT = 2,
  VOCARI_EVENT_SPEECH_ENDPOINTED = 3,
  /* 4 is not used. */
  VOCARI_EVENT_FINAL_RECOGNITION_RESULT = 5,    /* {"text": string} */
  VOCARI_EVENT_RESPONDING_STARTED = 6,          /* {"is_error_response": bool} */
  VOCARI_EVENT_RESPONDING_FINISHED = 7,
  VOCARI_EVENT_NO_RESPONSE = 8,                 /* followed by event 9 */
  VOCARI_EVENT_CONVERSATION_TURN_FINISHED = 9,  /* {"with_follow_on_turn": bool} */
  VOCARI_EVENT_ALERT_STARTED = 10,              /* {"alert_type": 0 alarm, 1 timer} */
  VOCARI_EVENT_ALERT_FINISHED = 11,             /* {"alert_type": 0 alarm, 1 timer} */
  VOCARI_EVENT_CONVERSATION_TURN_ERROR = 12,
  VOCARI_EVENT_MIC_MUTED_CHANGED = 13,          /* {"is_muted": bool} */
  VOCARI_EVENT_DEVICE_ACTION = 14,              /* the action's payload as received */
  VOCARI_EVENT_SHOW_TEXT = 15,                  /* {"text": string, "type": 0} */
  VOCARI_EVENT_MEDIA_IDLE = 16,
  VOCARI_EVENT_MEDIA_NEW_TRACK = 17,            /* the media object */
  VOCARI_EVENT_MEDIA_PLAYING = 18,              /* the media object */
  VOCARI_EVENT_MEDIA_PAUSED = 19,               /* the media object */
  VOCARI_EVENT_MEDIA_ERROR = 20
};

/*
 * The media object: {"metadata": {"album", "album_art", "artist", "title" when not
 * empty, "duration_ms" when not 0}, "position_ms": number (only when the duration is
 * not 0), "track_type": int}.
 */

/* A new handle: |event_listener| must not be NULL; |model_id| is the device model
 * (1 to 252 bytes); |root_path| (may be NULL) is used for the platform's files when it
 * begins with "/". NULL when no handle can be made (also while another one lives). */
VOCARI_EXPORT vocari_handle* vocari_new(vocari_event_listener event_listener,
                                        const char* model_id, const char* root_path);
/* NULL does nothing. No listener call follows the return. */
VOCARI_EXPORT void vocari_free(vocari_handle* handle);
/* Starts the manager; event 0 follows once the device has checked in. */
VOCARI_EXPORT void vocari_start(vocari_handle* handle);
/* "" before vocari_start; valid until the next vocari_start or vocari_free. */
VOCARI_EXPORT const char* vocari_device_id(vocari_handle* handle);
/* The access token of user "0"; |token| need not be NUL-terminated. */
VOCARI_EXPORT void vocari_set_access_token(vocari_handle* handle, const char* token,
                                           size_t length);
VOCARI_EXPORT void vocari_set_mic_mute(vocari_handle* handle, int muted);
/* The three below are ignored until event 0. */
VOCARI_EXPORT void vocari_start_conversation(vocari_handle* handle);
VOCARI_EXPORT void vocari_stop_conversation(vocari_handle* handle);
VOCARI_EXPORT void vocari_send_text_query(vocari_handle* handle, const char* text);
/* "190283". */
VOCARI_EXPORT const char* vocari_version(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CONTRIB_INTERNAL_KILN_VOCARI_EMBEDDER_H_ */
