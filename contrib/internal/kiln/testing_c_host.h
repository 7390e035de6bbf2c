/* The plain-C host of the boundary tests (testing_c_host.c). */
#ifndef CONTRIB_INTERNAL_KILN_TESTING_C_HOST_H_
#define CONTRIB_INTERNAL_KILN_TESTING_C_HOST_H_

#include "contrib/internal/kiln/cstructs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host's own allocation counters and its callback's record. */
int CHostAllocations(void);
int CHostFrees(void);
int CHostCallbackRuns(void);
const char* CHostCallbackText(void);
/* The byte offset C computes for function slot n. */
int CHostLayoutSlot(int n);

/* A file provider holding one file in memory; resource 1000 is "OggS". */
FileProviderCStruct* CHostNewFileProvider(void);
/* A single-shot callback run with one string (CallbackRunString). */
CallbackCStruct* CHostNewStringCallback(void);

/* Drives |api| (getters, files through a sink, network and mic state, the auth data
 * hook with its own callback), destroys every struct it received and |api| itself.
 * Returns 0, or the source line of the first failed check. */
int CHostDrivePlatform(PlatformApiCStruct* api, int expect_mic_muted);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CONTRIB_INTERNAL_KILN_TESTING_C_HOST_H_ */
