/* The plain-C host of the manager-table tests (testing_c_manager_host.c). Every
 * function returns 0, or the source line of the first failed check. */
#ifndef CONTRIB_INTERNAL_KILN_TESTING_C_MANAGER_HOST_H_
#define CONTRIB_INTERNAL_KILN_TESTING_C_MANAGER_HOST_H_

#include "contrib/internal/kiln/cstructs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the host's own structs saw. */
typedef struct CManagerHostRecord {
  int done_runs;
  int done_destroys;
  int listener_destroys;
  int turn_started;       /* last OnConversationTurnStarted value */
  int responding_error;   /* last OnRespondingStarted value */
  int mic_muted;          /* last OnMicMutedChange value */
  int device_calls;       /* device-state listener calls */
  char recognized[64];    /* last recognition text */
  unsigned recognized_value;
  char device_id[64];
  int device_id_sinks;
} CManagerHostRecord;

/* Through NewLibvocariEntrypoint(|context|): creates a manager with |platform| (NULL:
 * platform modules), checks its internal interface (and NULL's), then destroys the
 * manager and the entry point. With |start| it first runs Start with a done struct of
 * its own and waits (bounded) until that ran; GetMediaManager is NULL before it, and
 * GetDebugHooks gives one pointer. It also adds a C listener of each kind, which the
 * manager's destroy frees. */
int CManagerHostDriveEntrypoint(void* context, const char* config, PlatformApiCStruct* platform,
                                int start, CManagerHostRecord* record);

/* Adds a conversation-state and a device-state listener written in C to |manager|, sets
 * empty and two-pair token lists, reads the device id through a sink. The listeners
 * record into |record| until the manager struct is destroyed. */
int CManagerHostUseManager(VocariManagerCStruct* manager, CManagerHostRecord* record);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CONTRIB_INTERNAL_KILN_TESTING_C_MANAGER_HOST_H_ */
