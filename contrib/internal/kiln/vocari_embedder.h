/*
 * The library's C interface for host programs: the host listener and the event codes
 * it is called with. Each event carries either no text (NULL) or a NUL-terminated
 * JSON text that the host owns and releases with free().
 *
 * Compiles as C and as C++.
 */
#ifndef CONTRIB_INTERNAL_KILN_VOCARI_EMBEDDER_H_
#define CONTRIB_INTERNAL_KILN_VOCARI_EMBEDDER_H_

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CONTRIB_INTERNAL_KILN_VOCARI_EMBEDDER_H_ */
