/*
 * vocari_sample_host: the smallest host of libvocari_embedder.so, in C, through the
 * public header alone. It makes a handle, prints every event on one line (its name
 * and its text), starts the device, starts one conversation the way a push-to-talk
 * button would, waits for the turn to end, frees the handle and exits 0 only when
 * the turn completed.
 *
 *   vocari_sample_host [--speech-service 127.0.0.1:PORT] [--model-id ID] [--root DIR]
 *                      [--seconds N]
 *
 * --speech-service ADDR  a local speech service (a loopback address and port) in
 *                place of the cloud one: the library reaches it in plaintext, with
 *                no account and no token (VOCARI_LOCAL_SPEECH_SERVICE);
 * --model-id ID  the device model (default "vocari-sample-host");
 * --root DIR     the platform's files (default: the library's own choice);
 * --seconds N    the bound of each wait: for the device to start, then for the turn
 *                (default 60).
 *
 * Exit status: 0 the turn completed; 1 it ended in an error, timed out or never began;
 * 2 bad arguments.
 *
 * The library's own log lines go to standard error with VOCARI_LOG_LEVEL set (for
 * example to WARNING): a start-up that waits says there why.
 *
 * Built in the tree (target vocari_sample_host), or against an installed library:
 *   cc sample_host.c $(pkg-config --cflags --libs vocari_embedder) -pthread
 */
/* setenv, clock_gettime and the monotonic condition clock are POSIX. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vocari_embedder.h"

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed;
static int g_started;        /* Event 0 arrived. */
static int g_turn_finished;  /* Event 9 arrived. */
static int g_turn_failed;    /* Event 2 or 12 arrived. */

static const char* EventName(int code) {
  switch (code) {
    case VOCARI_EVENT_START_FINISHED: return "START_FINISHED";
    case VOCARI_EVENT_CONVERSATION_TURN_STARTED: return "CONVERSATION_TURN_STARTED";
    case VOCARI_EVENT_CONVERSATION_TURN_TIMEOUT: return "CONVERSATION_TURN_TIMEOUT";
    case VOCARI_EVENT_SPEECH_ENDPOINTED: return "SPEECH_ENDPOINTED";
    case VOCARI_EVENT_FINAL_RECOGNITION_RESULT: return "FINAL_RECOGNITION_RESULT";
    case VOCARI_EVENT_RESPONDING_STARTED: return "RESPONDING_STARTED";
    case VOCARI_EVENT_RESPONDING_FINISHED: return "RESPONDING_FINISHED";
    case VOCARI_EVENT_NO_RESPONSE: return "NO_RESPONSE";
    case VOCARI_EVENT_CONVERSATION_TURN_FINISHED: return "CONVERSATION_TURN_FINISHED";
    case VOCARI_EVENT_ALERT_STARTED: return "ALERT_STARTED";
    case VOCARI_EVENT_ALERT_FINISHED: return "ALERT_FINISHED";
    case VOCARI_EVENT_CONVERSATION_TURN_ERROR: return "CONVERSATION_TURN_ERROR";
    case VOCARI_EVENT_MIC_MUTED_CHANGED: return "MIC_MUTED_CHANGED";
    case VOCARI_EVENT_DEVICE_ACTION: return "DEVICE_ACTION";
    case VOCARI_EVENT_SHOW_TEXT: return "SHOW_TEXT";
    case VOCARI_EVENT_MEDIA_IDLE: return "MEDIA_IDLE";
    case VOCARI_EVENT_MEDIA_NEW_TRACK: return "MEDIA_NEW_TRACK";
    case VOCARI_EVENT_MEDIA_PLAYING: return "MEDIA_PLAYING";
    case VOCARI_EVENT_MEDIA_PAUSED: return "MEDIA_PAUSED";
    case VOCARI_EVENT_MEDIA_ERROR: return "MEDIA_ERROR";
    default: return "UNKNOWN_EVENT";
  }
}

/* Called on the library's threads: one line per event, the text on the same line
 * (line breaks inside it become spaces). The text is the host's to free. */
static void Listen(int event_code, char* json) {
  char* c;
  pthread_mutex_lock(&g_lock);
  if (json) {
    for (c = json; *c; ++c) {
      if (*c == '\n' || *c == '\r') *c = ' ';
    }
  }
  if (event_code == VOCARI_EVENT_DEVICE_ACTION) {
    /* An action's payload is the service's, and may carry anything: its size only. */
    printf("event %d %s (%zu bytes)\n", event_code, EventName(event_code),
           json ? strlen(json) : (size_t)0);
  } else {
    printf("event %d %s%s%s\n", event_code, EventName(event_code), json ? " " : "",
           json ? json : "");
  }
  fflush(stdout);
  switch (event_code) {
    case VOCARI_EVENT_START_FINISHED:
      g_started = 1;
      break;
    case VOCARI_EVENT_CONVERSATION_TURN_FINISHED:
      g_turn_finished = 1;
      break;
    case VOCARI_EVENT_CONVERSATION_TURN_TIMEOUT:
    case VOCARI_EVENT_CONVERSATION_TURN_ERROR:
      g_turn_failed = 1;
      break;
    default:
      break;
  }
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_lock);
  free(json);
}

/* Waits until |*flag| or |*stop| is set, at most |seconds|; the value of |*flag|. */
static int WaitFor(const int* flag, const int* stop, int seconds) {
  struct timespec deadline;
  int result;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  pthread_mutex_lock(&g_lock);
  while (!*flag && !(stop && *stop)) {
    if (pthread_cond_timedwait(&g_changed, &g_lock, &deadline) == ETIMEDOUT) break;
  }
  result = *flag;
  pthread_mutex_unlock(&g_lock);
  return result;
}

static int Usage(void) {
  fprintf(stderr,
          "usage: vocari_sample_host [--speech-service 127.0.0.1:PORT] [--model-id ID]\n"
          "                          [--root DIR] [--seconds N]\n");
  return 2;
}

int main(int argc, char** argv) {
  const char* model_id = "vocari-sample-host";
  const char* root = NULL;
  int seconds = 60;
  int i;
  int completed;
  pthread_condattr_t attributes;
  vocari_handle* handle;

  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--speech-service") == 0 && i + 1 < argc) {
      /* Read by vocari_new; the library accepts loopback addresses only. */
      if (setenv("VOCARI_LOCAL_SPEECH_SERVICE", argv[++i], 1) != 0) return Usage();
    } else if (strcmp(argv[i], "--model-id") == 0 && i + 1 < argc) {
      model_id = argv[++i];
    } else if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = NULL;
      const long value = strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || value < 1 || value > 3600) return Usage();
      seconds = (int)value;
    } else {
      return Usage();
    }
  }

  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&g_changed, &attributes);
  pthread_condattr_destroy(&attributes);

  printf("libvocari_embedder %s\n", vocari_version());
  handle = vocari_new(Listen, model_id, root);
  if (!handle) {
    fprintf(stderr, "vocari_sample_host: the library made no handle\n");
    return 1;
  }
  /* No account: an empty token for user "0" lets the device check in; the library
   * never sends a token to a plaintext loopback service. Tokens come before the start:
   * a device that starts without them makes its own account manager and refuses
   * them from then on. */
  vocari_set_access_token(handle, "", 0);
  vocari_start(handle);
  if (!WaitFor(&g_started, NULL, seconds)) {
    fprintf(stderr, "vocari_sample_host: the device did not start within %d s\n", seconds);
    vocari_free(handle);
    return 1;
  }
  /* The push-to-talk button. */
  vocari_start_conversation(handle);
  WaitFor(&g_turn_finished, &g_turn_failed, seconds);
  vocari_free(handle);

  pthread_mutex_lock(&g_lock);
  completed = g_turn_finished && !g_turn_failed;
  pthread_mutex_unlock(&g_lock);
  if (!completed) fprintf(stderr, "vocari_sample_host: the turn did not complete\n");
  return completed ? 0 : 1;
}
