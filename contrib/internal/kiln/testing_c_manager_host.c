/*
 * A host written in plain C against cstructs.h alone: it reaches the library only
 * through NewLibvocariEntrypoint and the structs, with listeners and a callback of its
 * own.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "contrib/internal/kiln/cstructs.h"
#include "contrib/internal/kiln/testing_c_manager_host.h"

/* Leaves the enclosing function at once, so it fits functions that return int. __LINE__ expands
   where the macro is used, which makes the result point at the failed check and not at this
   definition. */
#define CHECK_OR_RETURN(condition) \
  do {                             \
    if (!(condition)) return __LINE__; \
  } while (0)

/* Copies at most out_size - 1 bytes and always adds the NUL, since |data| comes with a length and
   need not end in one. With a 64-byte |out|, 70 bytes are cut to 63 and the NUL goes to out[63].
   |out_size| must be at least 1, or the subtraction wraps. The cut counts bytes and may split a
   UTF-8 character. */
static void CopyText(char* out, size_t out_size, const char* data, size_t size) {
  if (size >= out_size) size = out_size - 1;
  /* With size 0, |data| is never touched and may be NULL. */
  if (size) memcpy(out, data, size);
  out[size] = 0;
}

/* ---- A done callback ------------------------------------------------------------ */

typedef struct HostDone {
  /* The functions below cast the CallbackCStruct pointer back to HostDone, which works only while
     this member sits at offset 0. */
  CallbackCStruct c; /* first */
  /* Atomic because WaitForRun polls on the host's thread while the callback may run on another. */
  atomic_int runs;
  atomic_int destroys;
} HostDone;

static void DoneRun(CallbackCStruct* self) { atomic_fetch_add(&((HostDone*)self)->runs, 1); }
/* The host keeps the memory until it read the counts; destroy only counts. */
static void DoneDestroy(CallbackCStruct* self) {
  atomic_fetch_add(&((HostDone*)self)->destroys, 1);
}

static HostDone* NewDone(void) {
  HostDone* done = (HostDone*)calloc(1, sizeof(HostDone));
  done->c.header.tag = kCStructTag;
  done->c.destroy = DoneDestroy;
  /* The cast drops DoneRun's signature: whoever calls through the slot must convert it back to a
     compatible function type first. */
  done->c.run = (CStructFunction)DoneRun;
  atomic_init(&done->runs, 0);
  atomic_init(&done->destroys, 0);
  return done;
}

/* ---- Listeners ------------------------------------------------------------------ */

typedef struct HostConversationListener {
  ConversationStateListenerCStruct c; /* first */
  /* Borrowed, not owned: the record must outlive the listener, whose destroy still writes to it. */
  CManagerHostRecord* record;
} HostConversationListener;

static CManagerHostRecord* ConversationRecord(ConversationStateListenerCStruct* self) {
  return ((HostConversationListener*)self)->record;
}
static void ConversationDestroy(ConversationStateListenerCStruct* self) {
  /* Counts before the free, because the record is reached through |self|. Both listener kinds add
     to this one counter, so destroying one of each raises it by 2. */
  ++ConversationRecord(self)->listener_destroys;
  free(self);
}
static void TurnStarted(ConversationStateListenerCStruct* self, int32_t spoken) {
  ConversationRecord(self)->turn_started = spoken;
}
/* Records nothing, but gives the slot a function that can be called. */
static void TurnFinished(ConversationStateListenerCStruct* self, int32_t resolution) {}
static void Recognition(ConversationStateListenerCStruct* self, int32_t state, const char* text,
                        size_t text_size, const char* stable_text, size_t stable_text_size,
                        const char* unstable_text, size_t unstable_text_size,
                        const char* event_text, size_t event_text_size, uint32_t event_value) {
  /* Keeps the full text and the event value; the stable, unstable and event texts are ignored.
     Each call overwrites the last, and text beyond 63 bytes is cut. */
  CManagerHostRecord* record = ConversationRecord(self);
  CopyText(record->recognized, sizeof(record->recognized), text, text_size);
  record->recognized_value = event_value;
}
static void RespondingStarted(ConversationStateListenerCStruct* self, int32_t is_error) {
  ConversationRecord(self)->responding_error = is_error;
}
static void RespondingFinished(ConversationStateListenerCStruct* self) {}

/* Returns the embedded struct, which has the same address as the allocation, so
   ConversationDestroy can free it through |self|. Slots not set here stay zero from calloc. */
static ConversationStateListenerCStruct* NewConversationListener(CManagerHostRecord* record) {
  HostConversationListener* l = (HostConversationListener*)calloc(1, sizeof(*l));
  l->c.header.tag = kCStructTag;
  l->c.destroy = ConversationDestroy;
  l->c.OnConversationTurnStarted = TurnStarted;
  l->c.OnConversationTurnFinished = TurnFinished;
  l->c.OnRecognitionStateChanged = Recognition;
  l->c.OnRespondingStarted = RespondingStarted;
  l->c.OnRespondingFinished = RespondingFinished;
  l->record = record;
  return &l->c;
}

typedef struct HostDeviceListener {
  DeviceStateListenerCStruct c; /* first */
  CManagerHostRecord* record;
} HostDeviceListener;

static CManagerHostRecord* DeviceRecord(DeviceStateListenerCStruct* self) {
  return ((HostDeviceListener*)self)->record;
}
static void DeviceDestroy(DeviceStateListenerCStruct* self) {
  ++DeviceRecord(self)->listener_destroys;
  free(self);
}
/* Shared by many slots, so device_calls tells how many events came but not which. */
static void DeviceCall(DeviceStateListenerCStruct* self) { ++DeviceRecord(self)->device_calls; }
static void DeviceFlag(DeviceStateListenerCStruct* self, int32_t flag) {
  ++DeviceRecord(self)->device_calls;
}
/* Counts like the other device events and also keeps the value. */
static void MicMuted(DeviceStateListenerCStruct* self, int32_t muted) {
  ++DeviceRecord(self)->device_calls;
  DeviceRecord(self)->mic_muted = muted;
}

static DeviceStateListenerCStruct* NewDeviceListener(CManagerHostRecord* record) {
  HostDeviceListener* l = (HostDeviceListener*)calloc(1, sizeof(*l));
  l->c.header.tag = kCStructTag;
  l->c.destroy = DeviceDestroy;
  /* Slots without an argument take DeviceCall; those with an int32_t need DeviceFlag or MicMuted,
     as the signatures must match. */
  l->c.OnStartFinished = DeviceCall;
  l->c.OnSignedInStateChanged = DeviceFlag;
  l->c.OnAlarmStartedRinging = DeviceCall;
  l->c.OnAlarmStoppedRinging = DeviceCall;
  l->c.OnTimerStartedRinging = DeviceCall;
  l->c.OnTimerStoppedRinging = DeviceCall;
  l->c.OnNotificationSet = DeviceCall;
  l->c.OnNotificationsCleared = DeviceCall;
  l->c.OnHoldStarted = DeviceCall;
  l->c.OnHoldEnded = DeviceCall;
  l->c.OnTtsActivityStarted = DeviceCall;
  l->c.OnTtsActivityFinished = DeviceCall;
  l->c.OnMicMutedChange = MicMuted;
  l->c.OnStopTopInteractionRequested = DeviceCall;
  l->record = record;
  return &l->c;
}

/* ---- Sinks and sources ---------------------------------------------------------- */

static void DeviceIdSink(const char* data, size_t size, void* user_data) {
  CManagerHostRecord* record = (CManagerHostRecord*)user_data;
  CopyText(record->device_id, sizeof(record->device_id), data, size);
  /* Counted so that CManagerHostUseManager can tell one call from none or several. */
  ++record->device_id_sinks;
}

static const char* const kTokens[2][2] = {{"user-1", "token-1"}, {"user-2", "token-2"}};

/* |index| must be 0 or 1, matching the count of 2 passed with this source. Index 1 gives "user-2"
   with size 6 and "token-2" with size 7; the sizes leave out the NUL. The texts are static, so the
   pointers stay valid after the call. */
static void TokenSource(void* user_data, size_t index, StringPairView* pair) {
  pair->first_data = kTokens[index][0];
  pair->first_size = strlen(kTokens[index][0]);
  pair->second_data = kTokens[index][1];
  pair->second_size = strlen(kTokens[index][1]);
}

/* A source that must not be asked: count 0. */
static void NoSource(void* user_data, size_t index, StringPairView* pair) { abort(); }

/* ---- Drivers -------------------------------------------------------------------- */

static int WaitForRun(HostDone* done) {
  struct timespec pause = {0, 2 * 1000 * 1000};
  for (int i = 0; i < 10000; ++i) { /* at most 20 s */
    /* Waits for destroy and not for run, so that both counts can be read afterwards. A callback
       destroyed without having run also gives 1 here; done_runs then shows 0. */
    if (atomic_load(&done->destroys) > 0) return 1;
    nanosleep(&pause, NULL);
  }
  return 0;
}

int CManagerHostUseManager(VocariManagerCStruct* manager, CManagerHostRecord* record) {
  CHECK_OR_RETURN(manager->header.tag == kCStructTag);
  manager->AddConversationStateListener(manager, NewConversationListener(record));
  manager->AddDeviceStateListener(manager, NewDeviceListener(record));
  /* NoSource aborts the process if an empty list still asks for a pair. */
  manager->SetAuthTokens(manager, 0, NoSource, NULL);
  manager->SetAuthTokens(manager, 2, TokenSource, NULL);
  /* Reset so that a record used before still passes the check for exactly one call. That check
     directly follows GetDeviceId, so the sink must have run before it returns. */
  record->device_id_sinks = 0;
  manager->GetDeviceId(manager, DeviceIdSink, record);
  CHECK_OR_RETURN(record->device_id_sinks == 1);
  return 0;
}

/* |config| must be a NUL-terminated string, as its length is taken with strlen. |record| must live
   until the manager's destroy at the end, because the listeners write to it. */
int CManagerHostDriveEntrypoint(void* context, const char* config, PlatformApiCStruct* platform,
                                int start, CManagerHostRecord* record) {
  EntrypointCStruct* entry = NewLibvocariEntrypoint(context);
  CHECK_OR_RETURN(entry != NULL);
  CHECK_OR_RETURN(entry->header.tag == kCStructTag);
  CHECK_OR_RETURN(entry->header.context == context);
  VocariManagerCStruct* manager =
      entry->CreateVocariManager(entry, config, strlen(config), platform);
  /* Written out instead of using the macro, since the entry point has to be destroyed before
     returning. */
  if (!manager) {
    entry->destroy(entry);
    return __LINE__;
  }
  CHECK_OR_RETURN(manager->header.context == context);
  CHECK_OR_RETURN(entry->GetVocariManagerInternal(entry, manager) != NULL);
  CHECK_OR_RETURN(entry->GetVocariManagerInternal(entry, NULL) == NULL);
  /* The manager does not depend on the entry point that made it. */
  entry->destroy(entry);

  VocariManagerDebugHooksCStruct* hooks = manager->GetDebugHooks(manager);
  CHECK_OR_RETURN(hooks != NULL);
  CHECK_OR_RETURN(manager->GetDebugHooks(manager) == hooks);
  hooks->SetDebugVariable(hooks, "name", 4, "value", 5);

  int result = CManagerHostUseManager(manager, record);
  /* A non-zero result is a line in this same file, so it can be passed on unchanged. */
  if (result) return result;

  if (start) {
    CHECK_OR_RETURN(manager->GetMediaManager(manager) == NULL);
    HostDone* done = NewDone();
    manager->StartWithDone(manager, &done->c);
    const int ran = WaitForRun(done);
    /* The counts are copied out before the free, as DoneDestroy leaves the memory to the host. The
       check on |ran| comes last, so the record is filled in even when the wait fails. */
    record->done_runs = atomic_load(&done->runs);
    record->done_destroys = atomic_load(&done->destroys);
    free(done);
    CHECK_OR_RETURN(ran);
  }

  manager->destroy(manager);
  return 0;
}
