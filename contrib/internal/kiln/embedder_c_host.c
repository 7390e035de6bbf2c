/*
 * A host program as an embedder writes it: C11, the public header for the types, and
 * the library loaded at run time by path. It checks that the eleven public names are
 * there, then runs a table of cases, each in a child process of its own (this program
 * again, with --case NAME) under a time bound, with the child's standard error in a
 * file of its own. A case passes when the child exits 0 (no signal, no sanitizer
 * report, no leak) and its standard error holds each expected line the expected
 * number of times; exit status 77 is a skip with the reason on standard error.
 *
 * The cases give the C interface what a careless host gives it: NULL handles, bad
 * tokens, a second start (also from two threads at once), vocari_free and
 * vocari_start from inside the listener (on the manager, media and activity
 * threads), a free as event 0 arrives, a listener that calls every function it may
 * call while the handle is being freed, roots that cannot be written, a token after
 * the start, a NULL listener, model ids and paths that break the rules, a second
 * handle. Cases marked "service" need the local speech-service stand-in, which the
 * parent starts once (skipped without it).
 *
 *   embedder_c_host <libvocari_embedder.so> <scratch folder> [<speech_standin>]
 *
 * Exit status 0 when every case passed or skipped; otherwise each failure is printed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "contrib/internal/kiln/vocari_embedder.h"

#define SKIP_STATUS 77

/* The function types follow the header's declarations. */
struct Interface {
  __typeof__(vocari_new)* new_handle;
  __typeof__(vocari_free)* free_handle;
  __typeof__(vocari_start)* start;
  __typeof__(vocari_device_id)* device_id;
  __typeof__(vocari_set_access_token)* set_access_token;
  __typeof__(vocari_set_mic_mute)* set_mic_mute;
  __typeof__(vocari_start_conversation)* start_conversation;
  __typeof__(vocari_stop_conversation)* stop_conversation;
  __typeof__(vocari_send_text_query)* send_text_query;
  __typeof__(vocari_version)* version;
  void* new_entrypoint; /* NewLibvocariEntrypoint; its struct is not used here. */
};

static struct Interface api;
static const char* g_case_dir; /* The running case's own folder. */
static const char* g_log;      /* The running case's standard error. */

/* ---- The listener ---------------------------------------------------------------- */

static void Deadline(struct timespec* at, long milliseconds);
static int WriteText(const char* path, const char* text);

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed;
static int g_seen[21];            /* Calls per event code. */
static vocari_handle* g_handle;   /* What the listener's own calls act on. */
static int g_misuse_event = -1;   /* On this event the listener frees and starts. */
static int g_misuse_done;
static char g_misuse_thread[16];  /* The thread of that call. */

/* While set, the host thread is freeing g_handle: the listener then calls every
 * function it may call, on every event, and counts those calls per thread. On event
 * g_free_on the listener asks the host thread to free and stays in the call until the
 * free has begun, so that its calls come from that thread during the free. */
static atomic_int g_freeing;
static int g_free_on = -1;
static int g_free_asked; /* Guarded by g_lock. */
static atomic_int g_calls_in_free;
static atomic_int g_id_changed;   /* vocari_device_id gave another text in a free. */
static char g_id_before_free[64];
static char g_free_threads[8][16]; /* The threads those calls came on; guarded. */

static void RecordFreeThread(void) {
  char name[16] = "";
  int i;
  pthread_getname_np(pthread_self(), name, sizeof(name));
  pthread_mutex_lock(&g_lock);
  for (i = 0; i < 8 && g_free_threads[i][0] && strcmp(g_free_threads[i], name); ++i) {
  }
  if (i < 8 && !g_free_threads[i][0]) memcpy(g_free_threads[i], name, sizeof(name));
  pthread_mutex_unlock(&g_lock);
}

static void CallEverythingAllowed(void) {
  const char* id = api.device_id(g_handle);
  if (!id || strcmp(id, g_id_before_free) != 0) atomic_store(&g_id_changed, 1);
  api.set_access_token(g_handle, "", 0);
  api.set_mic_mute(g_handle, 0);
  api.start_conversation(g_handle);
  api.stop_conversation(g_handle);
  api.send_text_query(g_handle, "show text: from inside a free");
  api.version();
  atomic_fetch_add(&g_calls_in_free, 1);
  RecordFreeThread();
}

static void Listen(int event_code, char* json) {
  int misuse;
  free(json); /* Every text handed over is the host's to free. */
  pthread_mutex_lock(&g_lock);
  if (event_code == g_free_on && !g_free_asked) {
    struct timespec deadline, settle = {0, 50 * 1000000L};
    g_free_asked = 1;
    pthread_cond_broadcast(&g_changed);
    Deadline(&deadline, 10000);
    while (!atomic_load(&g_freeing) &&
           pthread_cond_timedwait(&g_changed, &g_lock, &deadline) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&g_lock);
    /* The free waits for this thread; by now it has begun. */
    nanosleep(&settle, NULL);
  } else {
    pthread_mutex_unlock(&g_lock);
  }
  if (atomic_load(&g_freeing)) CallEverythingAllowed();
  pthread_mutex_lock(&g_lock);
  misuse = event_code == g_misuse_event && !g_misuse_done;
  pthread_mutex_unlock(&g_lock);
  if (misuse) {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    /* Both wait for the library's threads, this one among them: refused. */
    api.free_handle(g_handle);
    api.start(g_handle);
    /* The handle is still there. */
    api.device_id(g_handle);
    pthread_mutex_lock(&g_lock);
    memcpy(g_misuse_thread, name, sizeof(name));
    g_misuse_done = 1;
    pthread_mutex_unlock(&g_lock);
  }
  pthread_mutex_lock(&g_lock);
  if (event_code >= 0 && event_code <= 20) ++g_seen[event_code];
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_lock);
}

static void Deadline(struct timespec* at, long milliseconds) {
  clock_gettime(CLOCK_MONOTONIC, at);
  at->tv_sec += milliseconds / 1000;
  at->tv_nsec += (milliseconds % 1000) * 1000000L;
  if (at->tv_nsec >= 1000000000L) {
    at->tv_nsec -= 1000000000L;
    ++at->tv_sec;
  }
}

/* Waits until event |code| has come (or, with |code| -1, the listener's own calls
 * are done), at most |milliseconds|; whether it happened. */
static int WaitFor(int code, long milliseconds) {
  struct timespec deadline;
  int done;
  Deadline(&deadline, milliseconds);
  pthread_mutex_lock(&g_lock);
  for (;;) {
    done = code < 0 ? g_misuse_done : g_seen[code] > 0;
    if (done) break;
    if (pthread_cond_timedwait(&g_changed, &g_lock, &deadline) == ETIMEDOUT) {
      done = code < 0 ? g_misuse_done : g_seen[code] > 0;
      break;
    }
  }
  pthread_mutex_unlock(&g_lock);
  return done;
}

static void ResetEvents(void) {
  pthread_mutex_lock(&g_lock);
  memset(g_seen, 0, sizeof(g_seen));
  pthread_mutex_unlock(&g_lock);
}

/* ---- Helpers of the cases -------------------------------------------------------- */

static int Fail(const char* what) {
  fprintf(stderr, "embedder_c_host: %s\n", what);
  return 1;
}

static int Skip(const char* why, int error) {
  fprintf(stderr, "skipped: %s: %s\n", why, strerror(error));
  return SKIP_STATUS;
}

/* The case's own root folder for the platform's files. */
static const char* Root(void) {
  static char path[4096];
  snprintf(path, sizeof(path), "%s/root", g_case_dir);
  return path;
}

static vocari_handle* NewHandle(void) {
  g_handle = api.new_handle(&Listen, "c-host-model", Root());
  return g_handle;
}

static int CountIn(const char* text, const char* needle) {
  int count = 0;
  const char* at = text;
  while ((at = strstr(at, needle)) != NULL) {
    ++count;
    at += strlen(needle);
  }
  return count;
}

static char* ReadWhole(const char* path) {
  FILE* file = fopen(path, "r");
  char* text;
  long size;
  if (!file) return NULL;
  fseek(file, 0, SEEK_END);
  size = ftell(file);
  fseek(file, 0, SEEK_SET);
  text = malloc((size_t)size + 1);
  if (text) text[fread(text, 1, (size_t)size, file)] = '\0';
  fclose(file);
  return text;
}

/* Whether the case's own standard error holds |needle|, waiting for it at most
 * |milliseconds|: some lines come from the library's threads after a call returned. */
static int WaitForLogLine(const char* needle, long milliseconds) {
  struct timespec deadline, now, pause = {0, 20 * 1000000L};
  Deadline(&deadline, milliseconds);
  for (;;) {
    char* text = ReadWhole(g_log);
    const int found = text && strstr(text, needle) != NULL;
    free(text);
    if (found) return 1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      return 0;
    }
    nanosleep(&pause, NULL);
  }
}

/* ---- The cases ------------------------------------------------------------------- */

/* The interface without starting it; the NULL handle in every function. */
static int CaseBasics(void) {
  vocari_handle* handle;
  const char* id;
  if (strcmp(api.version(), "190283") != 0) return Fail("unexpected version");
  api.free_handle(NULL);
  api.start(NULL);
  id = api.device_id(NULL);
  if (!id || id[0] != '\0') return Fail("device id of NULL is not empty");
  api.set_access_token(NULL, "token", 5);
  api.set_mic_mute(NULL, 0);
  api.start_conversation(NULL);
  api.stop_conversation(NULL);
  api.send_text_query(NULL, "hello");

  handle = NewHandle();
  if (!handle) return Fail("no handle");
  id = api.device_id(handle);
  if (!id || id[0] != '\0') return Fail("device id before start is not empty");
  /* One handle per process. */
  if (api.new_handle(&Listen, "c-host-model", Root())) return Fail("a second handle");
  if (api.new_handle(&Listen, "", Root())) return Fail("a handle for an empty model id");
  /* Before start-up finished these are ignored. */
  api.start_conversation(handle);
  api.stop_conversation(handle);
  api.send_text_query(handle, "hello");
  api.free_handle(handle);
  return 0;
}

/* A NULL token with a length, and lengths beyond the bound, are refused; NULL with 0
 * and a token at the bound are taken. */
static int CaseTokens(void) {
  const size_t bound = 64 * 1024;
  char* big;
  vocari_handle* handle = NewHandle();
  if (!handle) return Fail("no handle");
  big = malloc(bound + 1);
  if (!big) return Fail("out of memory");
  memset(big, 'a', bound + 1);
  api.set_access_token(handle, NULL, 5);
  api.set_access_token(handle, "token", SIZE_MAX);
  api.set_access_token(handle, big, bound + 1);
  api.set_access_token(handle, big, bound);
  api.set_access_token(handle, NULL, 0);
  free(big);
  api.free_handle(handle);
  return 0;
}

static void* StartThread(void* handle) {
  api.start((vocari_handle*)handle);
  return NULL;
}

/* Two threads start at once, then a third start: one of them starts the device. */
static int CaseStartTwice(void) {
  pthread_t first, second;
  vocari_handle* handle = NewHandle();
  if (!handle) return Fail("no handle");
  if (pthread_create(&first, NULL, StartThread, handle) != 0) return Fail("no thread");
  if (pthread_create(&second, NULL, StartThread, handle) != 0) return Fail("no thread");
  pthread_join(first, NULL);
  pthread_join(second, NULL);
  api.start(handle);
  if (api.device_id(handle)[0] == '\0') return Fail("no device id after start");
  api.free_handle(handle);
  return 0;
}

/* No token before the start: the library waits for one, says so with
 * VOCARI_LOG_LEVEL set, and warns about a token that comes after the start. */
static int CaseTokenAfterStart(void) {
  vocari_handle* handle;
  setenv("VOCARI_LOG_LEVEL", "WARNING", 1);
  handle = NewHandle();
  if (!handle) return Fail("no handle");
  api.start(handle);
  api.set_access_token(handle, "late", 4);
  if (!WaitForLogLine("Boot-up check-in waits: no signed-in user has a token yet", 60000))
    return Fail("no line on why the start-up waits");
  api.free_handle(handle);
  return 0;
}

/* A mute change (event 13 on a library thread): the listener frees and starts. */
static int CaseFreeInListenerOnMute(void) {
  vocari_handle* handle = NewHandle();
  if (!handle) return Fail("no handle");
  api.start(handle);
  pthread_mutex_lock(&g_lock);
  g_misuse_event = VOCARI_EVENT_MIC_MUTED_CHANGED;
  pthread_mutex_unlock(&g_lock);
  api.set_mic_mute(handle, 1);
  if (!WaitFor(-1, 60000)) return Fail("no mute event");
  fprintf(stderr, "listener thread: %s\n", g_misuse_thread);
  api.set_mic_mute(handle, 0);
  api.free_handle(handle);
  return 0;
}

/* Starts a handle whose listener frees and starts on |event|, which follows the
 * check-in (and, with |query|, that text query sent once event 0 came); the handle
 * must come out of it unharmed and free from this thread. */
static int FreeInListenerAfterCheckIn(int event, const char* query, const char* missing) {
  vocari_handle* handle = NewHandle();
  if (!handle) return Fail("no handle");
  pthread_mutex_lock(&g_lock);
  g_misuse_event = event;
  pthread_mutex_unlock(&g_lock);
  api.set_access_token(handle, "", 0);
  api.start(handle);
  if (query) {
    if (!WaitFor(VOCARI_EVENT_START_FINISHED, 60000)) return Fail("no event 0");
    api.send_text_query(handle, query);
  }
  if (!WaitFor(-1, 60000)) return Fail(missing);
  fprintf(stderr, "listener thread: %s\n", g_misuse_thread);
  if (api.device_id(handle)[0] == '\0') return Fail("no device id after the refused calls");
  api.free_handle(handle);
  return 0;
}

/* Event 0 (the speech service answered the check-in): the listener frees and starts. */
static int CaseFreeInListenerOnStart(void) {
  return FreeInListenerAfterCheckIn(VOCARI_EVENT_START_FINISHED, NULL, "no event 0");
}

/* The media state, reported on the media thread once start-up finished (event 16):
 * freeing there would wait for that thread, which is inside the listener. */
static int CaseFreeInListenerOnMedia(void) {
  return FreeInListenerAfterCheckIn(VOCARI_EVENT_MEDIA_IDLE, NULL, "no event 16");
}

/* A text the service answers with (event 15) comes on the thread that runs device
 * actions, which the teardown waits for. The stand-in shows what follows its marker. */
static int CaseFreeInListenerOnActivity(void) {
  return FreeInListenerAfterCheckIn(VOCARI_EVENT_SHOW_TEXT, "show text: hello from the host",
                                    "no event 15");
}

static long MillisecondsSince(const struct timespec* then) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - then->tv_sec) * 1000L + (now.tv_nsec - then->tv_nsec) / 1000000L;
}

/* Makes a handle, starts it and frees it once event 0 came or |wait_ms| passed; the
 * milliseconds from the start's return to event 0, or -1 when it did not come. */
static long StartAndFree(long wait_ms) {
  struct timespec started;
  long arrived = -1;
  vocari_handle* handle;
  ResetEvents();
  handle = NewHandle();
  if (!handle) return -2;
  api.set_access_token(handle, "", 0);
  api.start(handle);
  clock_gettime(CLOCK_MONOTONIC, &started);
  if (WaitFor(VOCARI_EVENT_START_FINISHED, wait_ms)) arrived = MillisecondsSince(&started);
  api.free_handle(handle);
  return arrived;
}

/* The sample host's pattern: wait a while for event 0, give up, free. The first round
 * measures when event 0 comes (the latest round that met it keeps that up to date);
 * the others free at times spread from half of that to one and a half times it, so
 * that frees meet event 0 before, while and after it is delivered. */
static int CaseFreeAsStartFinishes(void) {
  const int rounds = 40;
  int round, met = 0;
  long expected = StartAndFree(60000);
  if (expected < 0) return Fail(expected == -2 ? "no handle" : "no event 0");
  for (round = 0; round < rounds; ++round) {
    const long arrived = StartAndFree(expected / 2 + expected * round / rounds);
    if (arrived == -2) return Fail("no handle");
    if (arrived >= 0) {
      ++met;
      expected = arrived;
    }
  }
  /* Which rounds met event 0 depends on the machine; the summary shows the spread. */
  fprintf(stderr, "event 0 after about %ld ms; before the free in %d of %d rounds\n",
          expected, met, rounds);
  return 0;
}

/* A root that is a regular file. */
static int CaseRootIsAFile(void) {
  char path[4096];
  FILE* file;
  snprintf(path, sizeof(path), "%s/a_file", g_case_dir);
  file = fopen(path, "w");
  if (!file) return Fail("cannot make the file");
  fclose(file);
  if (api.new_handle(&Listen, "c-host-model", path)) return Fail("a handle over a file");
  return 0;
}

/* Runs before the library is loaded, while the process has one thread: a mount
 * namespace of its own (as root; otherwise in a user namespace of its own) and a
 * read-only tmpfs in it, at |path|. 0, or the skip status after printing why not. */
/* Enters a private mount namespace and those of |flags| (as root; otherwise inside a
 * user namespace of its own, mapped to root there), its mounts no longer shared with
 * the machine's. 0, or the skip status after printing why not. */
static int EnterNamespaces(int flags) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (uid != 0) {
    char map[64];
    int fd;
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | flags) != 0) return Skip("unshare(user, ...)", errno);
    fd = open("/proc/self/setgroups", O_WRONLY);
    if (fd >= 0) {
      if (write(fd, "deny", 4) != 4) {
        close(fd);
        return Skip("setgroups", errno);
      }
      close(fd);
    }
    snprintf(map, sizeof(map), "0 %u 1", (unsigned)uid);
    fd = open("/proc/self/uid_map", O_WRONLY);
    if (fd < 0 || write(fd, map, strlen(map)) < 0) return Skip("uid_map", errno);
    close(fd);
    snprintf(map, sizeof(map), "0 %u 1", (unsigned)gid);
    fd = open("/proc/self/gid_map", O_WRONLY);
    if (fd < 0 || write(fd, map, strlen(map)) < 0) return Skip("gid_map", errno);
    close(fd);
  } else if (unshare(CLONE_NEWNS | flags) != 0) {
    return Skip("unshare(mount, ...)", errno);
  }
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return Skip("private /", errno);
  return 0;
}

static int MakeReadOnlyFolder(char* path, size_t size) {
  int entered;
  snprintf(path, size, "%s/read_only", g_case_dir);
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return Skip("mkdir", errno);
  entered = EnterNamespaces(0);
  if (entered != 0) return entered;
  if (mount("tmpfs", path, "tmpfs", MS_RDONLY, "size=64k") != 0) return Skip("mount", errno);
  /* Not even root may write there now. */
  {
    char probe[4200];
    snprintf(probe, sizeof(probe), "%s/probe", path);
    if (mkdir(probe, 0700) == 0) return Skip("the read-only mount takes writes", EEXIST);
    if (errno != EROFS) return Skip("the read-only mount", errno);
  }
  return 0;
}

static char g_read_only[4096];

static int PrepareReadOnlyRoot(void) {
  return MakeReadOnlyFolder(g_read_only, sizeof(g_read_only));
}

/* A root on a read-only file system: one that exists, one to be made below it. */
static int CaseRootIsReadOnly(void) {
  char below[4200];
  if (api.new_handle(&Listen, "c-host-model", g_read_only)) return Fail("a handle (exists)");
  snprintf(below, sizeof(below), "%s/device", g_read_only);
  if (api.new_handle(&Listen, "c-host-model", below)) return Fail("a handle (to be made)");
  return 0;
}

/* Frees the started handle while its listener calls every function it may call on
 * every event: in a listener call that the free meets on the manager thread (event
 * 0), on the activity thread (event 15) or on the manager thread again (event 1 of a
 * text query's turn), in the events the free itself sends (16, from the media
 * thread), and in those of a text query still on its way as the free begins. */
static int CaseCallsDuringFree(void) {
  static const struct {
    int free_on;       /* The listener asks for the free on this event; -1: after |pause_ms|. */
    const char* query; /* Sent once event 0 came; may be NULL. */
    long pause_ms;
  } kRounds[] = {
      {VOCARI_EVENT_START_FINISHED, NULL, 0},
      {VOCARI_EVENT_SHOW_TEXT, "show text: the handle goes now", 0},
      {VOCARI_EVENT_CONVERSATION_TURN_STARTED, "show text: the handle goes soon", 0},
      {-1, NULL, 0},
      {-1, "show text: while the handle goes", 5},
      {-1, "show text: while the handle goes", 150},
  };
  size_t round;
  for (round = 0; round < sizeof(kRounds) / sizeof(kRounds[0]); ++round) {
    const struct timespec pause = {0, kRounds[round].pause_ms * 1000000L};
    struct timespec deadline;
    vocari_handle* handle;
    ResetEvents();
    handle = NewHandle();
    if (!handle) return Fail("no handle");
    pthread_mutex_lock(&g_lock);
    g_free_on = kRounds[round].free_on;
    g_free_asked = 0;
    pthread_mutex_unlock(&g_lock);
    api.set_access_token(handle, "", 0);
    api.start(handle);
    snprintf(g_id_before_free, sizeof(g_id_before_free), "%s", api.device_id(handle));
    if (kRounds[round].query) {
      if (!WaitFor(VOCARI_EVENT_START_FINISHED, 60000)) return Fail("no event 0");
      api.send_text_query(handle, kRounds[round].query);
    }
    if (kRounds[round].free_on >= 0) {
      Deadline(&deadline, 60000);
      pthread_mutex_lock(&g_lock);
      while (!g_free_asked &&
             pthread_cond_timedwait(&g_changed, &g_lock, &deadline) != ETIMEDOUT) {
      }
      pthread_mutex_unlock(&g_lock);
      if (!g_free_asked) return Fail("the event to free on did not come");
    } else {
      if (!WaitFor(VOCARI_EVENT_START_FINISHED, 60000)) return Fail("no event 0");
      nanosleep(&pause, NULL);
    }
    pthread_mutex_lock(&g_lock);
    atomic_store(&g_freeing, 1);
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
    api.free_handle(handle);
    atomic_store(&g_freeing, 0);
  }
  if (atomic_load(&g_calls_in_free) == 0) return Fail("no listener call during a free");
  if (atomic_load(&g_id_changed)) return Fail("the device id changed during a free");
  {
    int i;
    fprintf(stderr, "listener calls during the frees: %d, on", atomic_load(&g_calls_in_free));
    for (i = 0; i < 8 && g_free_threads[i][0]; ++i) fprintf(stderr, " %s", g_free_threads[i]);
    fprintf(stderr, "\n");
  }
  return 0;
}

static int Exists(const char* path) {
  struct stat status;
  return stat(path, &status) == 0;
}

/* What a careless host passes to vocari_new and the functions with text arguments:
 * each is refused with its line on standard error, also after a first handle was
 * made and freed, and nothing is made for it. */
static int CaseBadArguments(void) {
  char path[4200], model[300];
  const char* id;
  vocari_handle* handle;
  int i;

  if (api.new_handle(NULL, "c-host-model", Root())) return Fail("a handle without a listener");
  if (Exists(Root())) return Fail("a root made for a refused handle");
  /* A NULL handle does nothing: no mic state is written. */
  api.set_mic_mute(NULL, 1);
  snprintf(path, sizeof(path), "%s/orvane-vocari-library/vocari/mic_state",
           getenv("XDG_CONFIG_HOME"));
  if (Exists(path)) return Fail("vocari_set_mic_mute(NULL, 1) wrote the mic state");

  handle = NewHandle();
  if (!handle) return Fail("no handle");
  api.free_handle(handle);

  /* The refusals print after a first handle as before it. */
  if (api.new_handle(&Listen, "", Root())) return Fail("a handle for an empty model id");
  memset(model, 'm', 253);
  model[253] = '\0';
  if (api.new_handle(&Listen, model, Root())) return Fail("a handle for 253 bytes");
  memset(model, 0xff, 85);
  model[85] = '\0';
  if (api.new_handle(&Listen, model, Root())) return Fail("a handle for a non-UTF-8 id");
  /* 252 bytes of three-byte characters are a model id at the bound. */
  for (i = 0; i < 84; ++i) memcpy(model + 3 * i, "\xe2\x82\xac", 3);
  model[252] = '\0';
  handle = api.new_handle(&Listen, model, Root());
  if (!handle) return Fail("no handle for 252 bytes of UTF-8");
  api.free_handle(handle);

  /* A root that is not UTF-8 is refused: no folder under that name or another. */
  snprintf(path, sizeof(path), "%s/root\xff", g_case_dir);
  if (api.new_handle(&Listen, "c-host-model", path)) return Fail("a handle for that root");
  if (Exists(path)) return Fail("the non-UTF-8 root was made");
  snprintf(path, sizeof(path), "%s/root\xef\xbf\xbd", g_case_dir);
  if (Exists(path)) return Fail("a root with a replacement character was made");

  /* A pointer from before the start still reads "" after it. */
  handle = NewHandle();
  if (!handle) return Fail("no handle");
  id = api.device_id(handle);
  api.start(handle);
  if (strcmp(id, "") != 0) return Fail("the device id from before the start changed");
  id = api.device_id(handle);
  if (strlen(id) != 32) return Fail("no device id after the start");
  api.set_access_token(handle, "\xff\xfe", 2);

  /* A second handle while one lives: refused, and its root is not made. */
  snprintf(path, sizeof(path), "%s/second_root", g_case_dir);
  if (api.new_handle(&Listen, "c-host-model", path)) return Fail("a second handle");
  if (Exists(path)) return Fail("the second handle's root was made");
  api.free_handle(handle);
  return 0;
}

/* The name server of the case below: a socket on 127.0.0.1:53 that takes every query
 * and never answers. */
static int g_silent_name_server = -1;

/* Runs before the library is loaded: private network and mount namespaces whose
 * loopback link is up, with a resolv.conf over the machine's that names only the
 * silent server (one try, 4 s, longer than a free may take). */
static int PrepareSilentNameServer(void) {
  struct ifreq link;
  struct sockaddr_in address;
  char conf[4200];
  int control, entered = EnterNamespaces(CLONE_NEWNET);
  if (entered != 0) return entered;
  control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  memset(&link, 0, sizeof(link));
  strncpy(link.ifr_name, "lo", IFNAMSIZ - 1);
  if (control < 0 || ioctl(control, SIOCGIFFLAGS, &link) != 0) return Skip("lo flags", errno);
  link.ifr_flags |= IFF_UP;
  if (ioctl(control, SIOCSIFFLAGS, &link) != 0) return Skip("lo up", errno);
  close(control);
  g_silent_name_server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (g_silent_name_server < 0 ||
      bind(g_silent_name_server, (struct sockaddr*)&address, sizeof(address)) != 0) {
    return Skip("bind 127.0.0.1:53", errno);
  }
  snprintf(conf, sizeof(conf), "%s/resolv.conf", g_case_dir);
  if (!WriteText(conf, "nameserver 127.0.0.1\noptions timeout:4 attempts:1\n")) {
    return Skip("resolv.conf", errno);
  }
  if (mount(conf, "/etc/resolv.conf", NULL, MS_BIND, NULL) != 0) {
    return Skip("mount over /etc/resolv.conf", errno);
  }
  return 0;
}

/* A started device whose name lookups hang (its connectivity check among them): the
 * free returns within a second all the same. */
static int CaseFreeWhileNameLookupHangs(void) {
  struct pollfd query = {0, POLLIN, 0};
  struct timespec freeing;
  const struct timespec settle = {0, 200 * 1000000L};
  long took;
  vocari_handle* handle = NewHandle();
  if (!handle) return Fail("no handle");
  api.set_access_token(handle, "", 0);
  api.start(handle);
  query.fd = g_silent_name_server;
  if (poll(&query, 1, 20000) != 1) return Fail("no name lookup reached the name server");
  /* The other lookups of the start-up are on their way too. */
  nanosleep(&settle, NULL);
  clock_gettime(CLOCK_MONOTONIC, &freeing);
  api.free_handle(handle);
  took = MillisecondsSince(&freeing);
  fprintf(stderr, "vocari_free took %ld ms\n", took);
  if (took >= 1000) return Fail("vocari_free waited for the name lookup");
  return 0;
}

struct Expected {
  const char* line;
  int count;
};

struct Case {
  const char* name;
  int needs_service;
  int seconds; /* The child's bound. */
  int (*prepare)(void); /* Before the library is loaded; may be NULL. */
  int (*run)(void);
  struct Expected expected[6];
};

static const struct Case kCases[] = {
    {"basics_and_null_handle", 0, 120, NULL, CaseBasics, {{NULL, 0}}},
    {"bad_tokens", 0, 120, NULL, CaseTokens,
     {{"vocari_set_access_token: refused, a null token with a length of 5", 1},
      {"vocari_set_access_token: refused, a token of ", 2}}},
    {"start_twice", 0, 120, NULL, CaseStartTwice,
     {{"vocari_start: refused, the handle has been started already", 2}}},
    {"token_after_start", 0, 120, NULL, CaseTokenAfterStart,
     {{"vocari_set_access_token after a vocari_start without a token", 1},
      {"Boot-up check-in waits: no signed-in user has a token yet", 1}}},
    {"free_in_listener_on_mute", 0, 120, NULL, CaseFreeInListenerOnMute,
     {{"vocari_free called from inside the event listener", 1},
      {"vocari_start called from inside the event listener", 1}}},
    {"bad_arguments", 0, 120, NULL, CaseBadArguments,
     {{"vocari_new: refused, |event_listener| can not be null", 1},
      {"vocari_new: refused, a model id of ", 2},
      {"vocari_new: refused, the model id is not valid UTF-8", 1},
      {"vocari_new: refused, the root path is not valid UTF-8", 1},
      {"vocari_new: refused, another handle lives", 1},
      {"vocari_set_access_token: refused, the token is not valid UTF-8", 1}}},
    {"root_is_a_file", 0, 60, NULL, CaseRootIsAFile,
     {{"cannot be created or written", 1}}},
    {"root_is_read_only", 0, 60, PrepareReadOnlyRoot, CaseRootIsReadOnly,
     {{"cannot be created or written", 2}}},
    {"free_in_listener_on_start", 1, 120, NULL, CaseFreeInListenerOnStart,
     {{"vocari_free called from inside the event listener", 1},
      {"vocari_start called from inside the event listener", 1}}},
    {"free_in_listener_on_media", 1, 120, NULL, CaseFreeInListenerOnMedia,
     {{"vocari_free called from inside the event listener", 1},
      {"vocari_start called from inside the event listener", 1}}},
    {"free_in_listener_on_activity", 1, 120, NULL, CaseFreeInListenerOnActivity,
     {{"vocari_free called from inside the event listener", 1},
      {"vocari_start called from inside the event listener", 1},
      {"listener thread: ActivityThread", 1}}},
    {"free_as_start_finishes", 1, 300, NULL, CaseFreeAsStartFinishes, {{NULL, 0}}},
    {"calls_during_free", 1, 180, NULL, CaseCallsDuringFree, {{NULL, 0}}},
    {"free_while_name_lookup_hangs", 0, 60, PrepareSilentNameServer,
     CaseFreeWhileNameLookupHangs, {{NULL, 0}}},
};

/* ---- The child: one case --------------------------------------------------------- */

/* POSIX: a data pointer from dlsym is converted to a function pointer by copying it. */
static int Resolve(void* library, const char* name, void* slot, size_t size) {
  void* symbol;
  dlerror();
  symbol = dlsym(library, name);
  if (!symbol) {
    fprintf(stderr, "embedder_c_host: %s not found: %s\n", name, dlerror());
    return 0;
  }
  memcpy(slot, &symbol, size);
  return 1;
}

#define RESOLVE(library, name, field) Resolve(library, name, &(field), sizeof(field))

static int RunCase(const struct Case* c, const char* library_path) {
  void* library;
  pthread_condattr_t attributes;
  /* The bound: SIGALRM ends the child, and the parent reports the signal. */
  alarm((unsigned)c->seconds);
  if (c->prepare) {
    const int prepared = c->prepare();
    if (prepared != 0) return prepared;
  }
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&g_changed, &attributes);
  pthread_condattr_destroy(&attributes);

  library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "embedder_c_host: dlopen: %s\n", dlerror());
    return 1;
  }
  memset(&api, 0, sizeof(api));
  if (!RESOLVE(library, "vocari_new", api.new_handle) ||
      !RESOLVE(library, "vocari_free", api.free_handle) ||
      !RESOLVE(library, "vocari_start", api.start) ||
      !RESOLVE(library, "vocari_device_id", api.device_id) ||
      !RESOLVE(library, "vocari_set_access_token", api.set_access_token) ||
      !RESOLVE(library, "vocari_set_mic_mute", api.set_mic_mute) ||
      !RESOLVE(library, "vocari_start_conversation", api.start_conversation) ||
      !RESOLVE(library, "vocari_stop_conversation", api.stop_conversation) ||
      !RESOLVE(library, "vocari_send_text_query", api.send_text_query) ||
      !RESOLVE(library, "vocari_version", api.version) ||
      !RESOLVE(library, "NewLibvocariEntrypoint", api.new_entrypoint)) {
    return 1;
  }
  /* No dlclose: threads and state of the library live for the process. */
  return c->run();
}

/* ---- The parent ------------------------------------------------------------------ */

static int WriteText(const char* path, const char* text) {
  FILE* file = fopen(path, "w");
  int ok;
  if (!file) return 0;
  ok = fputs(text, file) >= 0;
  return fclose(file) == 0 && ok;
}

/* Starts the stand-in and waits for its port file; its process id, or -1. */
static pid_t StartService(const char* program, const char* work, char* address, size_t size) {
  char port_file[4096], log[4096];
  struct timespec deadline, now, pause = {0, 10 * 1000000L};
  pid_t pid;
  snprintf(port_file, sizeof(port_file), "%s/standin.port", work);
  snprintf(log, sizeof(log), "%s/standin.log", work);
  unlink(port_file);
  pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(program, program, "--port-file", port_file, (char*)NULL);
    _exit(127);
  }
  Deadline(&deadline, 60000);
  for (;;) {
    char* port = ReadWhole(port_file);
    int status;
    if (port) {
      snprintf(address, size, "127.0.0.1:%d", atoi(port));
      free(port);
      return pid;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec) {
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
      return -1;
    }
    nanosleep(&pause, NULL);
  }
}

/* 0 passed, 1 failed, 2 skipped. */
static int RunChild(const char* self, const struct Case* c, const char* library,
                    const char* work) {
  char dir[4096], log[4200];
  char* text;
  pid_t pid;
  int status, i, result = 0;
  snprintf(dir, sizeof(dir), "%s/%s", work, c->name);
  snprintf(log, sizeof(log), "%s.log", dir);
  mkdir(dir, 0700);
  pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(1);
    dup2(fd, 2);
    /* By the path it was started with (run_c_host gives an absolute one): under a
     * user-mode emulator, /proc/self/exe would be the emulator. */
    execl(self, self, "--case", c->name, library, dir, log, (char*)NULL);
    _exit(127);
  }
  if (waitpid(pid, &status, 0) != pid) return 1;
  text = ReadWhole(log);
  if (WIFEXITED(status) && WEXITSTATUS(status) == SKIP_STATUS) {
    const char* why = text ? strstr(text, "skipped: ") : NULL;
    printf("SKIP %s: %s", c->name, why ? why + strlen("skipped: ") : "(no reason)\n");
    free(text);
    return 2;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFSIGNALED(status)) {
      printf("FAIL %s: signal %d%s\n", c->name, WTERMSIG(status),
             WTERMSIG(status) == SIGALRM ? " (over its time bound)" : "");
    } else {
      printf("FAIL %s: exit status %d\n", c->name, WEXITSTATUS(status));
    }
    result = 1;
  }
  for (i = 0; i < 6 && c->expected[i].line; ++i) {
    const int found = text ? CountIn(text, c->expected[i].line) : 0;
    if (found != c->expected[i].count) {
      printf("FAIL %s: \"%s\" %d times, expected %d\n", c->name, c->expected[i].line, found,
             c->expected[i].count);
      result = 1;
    }
  }
  if (result) {
    printf("--- standard error of %s:\n%s\n---\n", c->name, text ? text : "");
  } else {
    printf("ok   %s\n", c->name);
  }
  free(text);
  return result;
}

int main(int argc, char** argv) {
  const size_t count = sizeof(kCases) / sizeof(kCases[0]);
  char config[4096], address[64] = "";
  pid_t service = -1;
  size_t i;
  int failed = 0;

  if (argc == 6 && strcmp(argv[1], "--case") == 0) {
    for (i = 0; i < count; ++i) {
      if (strcmp(kCases[i].name, argv[2]) == 0) {
        g_case_dir = argv[4];
        g_log = argv[5];
        return RunCase(&kCases[i], argv[3]);
      }
    }
    return Fail("no such case");
  }
  if (argc != 3 && argc != 4) {
    return Fail("usage: embedder_c_host <library> <scratch folder> [<speech_standin>]");
  }
  setvbuf(stdout, NULL, _IOLBF, 0);

  /* The device counts as online: the check-in needs it. */
  snprintf(config, sizeof(config), "%s/orvane-vocari-library", getenv("XDG_CONFIG_HOME"));
  mkdir(config, 0700);
  strcat(config, "/vocari");
  mkdir(config, 0700);
  strcat(config, "/network_state");
  if (!WriteText(config, "CONNECTED\n")) return Fail("cannot write network_state");

  if (argc == 4 && argv[3][0] != '\0') {
    service = StartService(argv[3], argv[2], address, sizeof(address));
    if (service < 0) printf("the speech-service stand-in did not start\n");
  }
  for (i = 0; i < count; ++i) {
    if (kCases[i].needs_service && service < 0) {
      printf("SKIP %s: needs the speech-service stand-in\n", kCases[i].name);
      continue;
    }
    if (kCases[i].needs_service) {
      setenv("VOCARI_LOCAL_SPEECH_SERVICE", address, 1);
    } else {
      unsetenv("VOCARI_LOCAL_SPEECH_SERVICE");
    }
    if (RunChild(argv[0], &kCases[i], argv[1], argv[2]) == 1) ++failed;
  }
  if (service > 0) {
    int status;
    kill(service, SIGTERM);
    waitpid(service, &status, 0);
  }
  if (failed) {
    printf("embedder_c_host: %d case(s) failed\n", failed);
    return 1;
  }
  printf("embedder_c_host: ok\n");
  return 0;
}
