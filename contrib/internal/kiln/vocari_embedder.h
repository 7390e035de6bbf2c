/*
 * The library's C interface for host programs: ten functions, the host listener and
 * the event codes it is called with. Each event carries either no text (NULL) or a
 * NUL-terminated JSON text that the host owns and releases with free().
 *
 * One handle at a time per process. No error codes: a handle that cannot be made is
 * NULL, with an ERROR line on standard error (a NULL listener among the reasons).
 * Every other bad call is refused: it does nothing (a getter returns "") and, where
 * the line helps, writes a WARNING or ERROR line to standard error. A NULL handle is
 * accepted by every function and does nothing. No C++ exception ever reaches the
 * caller.
 *
 * Text arguments (the model id, the root path, an access token, the text of a query)
 * must be valid UTF-8: one that is not is refused with an ERROR line, and the call
 * does nothing. A valid one is used byte for byte.
 *
 * Order of calls: vocari_new; vocari_set_access_token when the host supplies tokens
 * (see there); vocari_start, once; then wait for event 0 before conversations;
 * vocari_free last. Start-up waits, without an error, while no user has a token or the
 * device is not connected, and retries a failed check-in with growing delays (up to
 * five minutes); set VOCARI_LOG_LEVEL (below) to see why it waits.
 *
 * Environment, read by vocari_new:
 *   VOCARI_LOG_LEVEL  "VERBOSE", "INFO", "WARNING" or "ERROR": the library's own log
 *                     lines of that level and above go to standard error. Unset, they
 *                     go nowhere (the lines of the C interface itself always reach
 *                     standard error).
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

/*
 * Called on three threads of the library: the manager thread, the activity thread and
 * the media thread (media events 16 to 20); which event comes on which thread may
 * change, so the listener must accept any event on any of them, and calls on two
 * threads may overlap. Calls on one thread come in order.
 *
 * Inside the listener the host may call vocari_device_id, vocari_set_access_token,
 * vocari_set_mic_mute, vocari_start_conversation, vocari_stop_conversation,
 * vocari_send_text_query and vocari_version. vocari_free and vocari_start wait for
 * the library's threads, the one in the listener among them: from inside the listener
 * they are refused with an ERROR line and the handle stays as it was. A host that
 * wants to free on an event signals a thread of its own to do it. The listener should
 * return soon: the library waits for it.
 *
 * Events also arrive while vocari_free runs: the free itself reports the media queue
 * going idle (event 16), and the library's threads report until they have stopped.
 * The calls above stay safe in such a listener call: once the free has begun,
 * vocari_set_access_token, vocari_set_mic_mute, vocari_start_conversation,
 * vocari_stop_conversation and vocari_send_text_query do nothing, vocari_device_id
 * returns what it returned before, and none of them waits for the free.
 */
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
 * begins with "/": it is created when missing, and a path that cannot be created or
 * written (a regular file, a read-only file system) gives NULL. NULL, with an ERROR
 * line, when no handle can be made: a NULL listener, a model id or root path against
 * the rules above, or another handle that still lives (nothing is made then, no
 * folder either). */
VOCARI_EXPORT vocari_handle* vocari_new(vocari_event_listener event_listener,
                                        const char* model_id, const char* root_path);
/* NULL does nothing. Blocks until the library's threads have stopped; listener calls
 * may come while it runs (see the listener), none follows the return. Not from inside
 * the listener (refused there). */
VOCARI_EXPORT void vocari_free(vocari_handle* handle);
/* Starts the device; returns once the start-up has run (the device id is then known)
 * and event 0 follows once the device has checked in with the speech service. A
 * handle starts once: a repeated call (from any thread) is refused with an ERROR line
 * and changes nothing. Not from inside the listener (refused there). */
VOCARI_EXPORT void vocari_start(vocari_handle* handle);
/* "" (a static text, valid for ever) until vocari_start has read the device id; from
 * then on the id, whose text stays valid and unchanged until vocari_free returns. */
VOCARI_EXPORT const char* vocari_device_id(vocari_handle* handle);
/* The access token of user "0"; |token| need not be NUL-terminated; NULL with a length
 * of 0 is the empty token. Refused with an ERROR line: NULL with a non-zero length, or
 * more than 65536 bytes. A host that supplies tokens sets the first one (the empty
 * one, when it has none yet) before vocari_start; later ones then replace it and a
 * waiting start-up goes on with them. Without one before vocari_start, the library
 * takes its tokens from its own account manager, and a later token is dropped with a
 * WARNING line. */
VOCARI_EXPORT void vocari_set_access_token(vocari_handle* handle, const char* token,
                                           size_t length);
/* Mutes the microphone when |muted| is not 0, else unmutes it, through the mic-state
 * file the platform watches; event 13 follows a change. */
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
