/*
 * A host written in plain C against cstructs.h alone (its prototypes are in
 * testing_c_host.h, for the C++ side): a file provider and a callback
 * of its own, and a driver of a platform struct it receives. Its allocations go
 * through counters, so the test sees that every struct it built was freed once.
 */
#include <stdlib.h>
#include <string.h>

#include "contrib/internal/kiln/cstructs.h"

/* Nothing here resets these, so they add up over every provider and callback built in the process.
   Equal allocation and free counts mean that everything the host built has been released. */
static int g_allocations;
static int g_frees;
static int g_callback_runs;
static char g_callback_text[64];

/* Memory comes back zeroed, and the constructors below rely on it: fields they don't set, such as
   a new provider's path and content, start as null or 0. */
static void* HostAlloc(size_t size) {
  ++g_allocations;
  return calloc(1, size);
}

/* Null is ignored and not counted, so optional members can be passed without a test. A provider
   that was never written to counts one allocation and one free. */
static void HostFree(void* p) {
  if (!p) return;
  ++g_frees;
  free(p);
}

int CHostAllocations(void) { return g_allocations; }
int CHostFrees(void) { return g_frees; }
int CHostCallbackRuns(void) { return g_callback_runs; }
const char* CHostCallbackText(void) { return g_callback_text; }

/* The same layout rules, checked in C. */
#define SLOT(n) (8 + (2 + (n)) * sizeof(void*))
/* SLOT(n) is the offset of the nth pointer after the header, counting from 0. With 8-byte pointers
   the header takes 24 bytes, which is SLOT(0), and SLOT(6) is 8 + 8 * 8 = 72. */
_Static_assert(sizeof(CStructHeader) == 8 + 2 * sizeof(void*), "header");
_Static_assert(offsetof(CStructHeader, peer) == 8 + sizeof(void*), "peer");
_Static_assert(offsetof(CallbackCStruct, free_fn) == SLOT(4), "callback private part");
_Static_assert(offsetof(PlatformApiCStruct, GetSystemProvider) == SLOT(6), "platform");
_Static_assert(offsetof(FileProviderCStruct, DeleteAllData) == SLOT(6), "file");
_Static_assert(offsetof(AuthProviderCStruct, RemoveAllCredentialKeys) == SLOT(8), "auth");
_Static_assert(offsetof(SystemProviderCStruct, ProcessAuthData) == SLOT(6), "system");
_Static_assert(offsetof(AudioOutputProviderCStruct, RegisterAudioEmittingStateCallback) ==
                   SLOT(6),
               "audio output");
_Static_assert(offsetof(SystemProviderChildCStruct, ReleasePowerLock) == SLOT(4), "power");

int CHostLayoutSlot(int n) { return (int)SLOT(n); }

/* ---- A file provider: one file in memory -------------------------------------- */

typedef struct HostFileProvider {
  /* The functions below receive a pointer to this member and cast it to the whole struct, which is
     valid only while it is the first member. */
  FileProviderCStruct c; /* first */
  char* path;
  size_t path_size;
  char* content;
  size_t content_size;
} HostFileProvider;

static char* CopyBytes(const char* data, size_t size) {
  /* The extra zero byte makes the request at least one byte even for empty data. The stored size,
     not that byte, marks the end, so content may contain zero bytes. */
  char* copy = (char*)HostAlloc(size + 1);
  if (size) memcpy(copy, data, size);
  return copy;
}

static void FileDestroy(FileProviderCStruct* self) {
  HostFileProvider* p = (HostFileProvider*)self;
  HostFree(p->path);
  HostFree(p->content);
  HostFree(p);
}

/* Before the first write, and after DeleteAllData, path is null and no path matches, not even an
   empty one. */
static int SamePath(HostFileProvider* p, const char* path, size_t size) {
  return p->path && p->path_size == size && memcmp(p->path, path, size) == 0;
}

/* The sink is called exactly once either way; a file that isn't there reads as an empty text. The
   bytes stay owned by the provider. */
static void FileRead(FileProviderCStruct* self, const char* path, size_t path_size,
                     StringSink sink, void* user_data) {
  HostFileProvider* p = (HostFileProvider*)self;
  if (SamePath(p, path, path_size)) {
    sink(p->content, p->content_size, user_data);
  } else {
    sink("", 0, user_data);
  }
}

/* There is room for one file only: a write drops the previous path and content, so after writing
   "a" and then "b", reading "a" yields nothing. */
static int32_t FileWrite(FileProviderCStruct* self, const char* path, size_t path_size,
                         const char* content, size_t content_size) {
  HostFileProvider* p = (HostFileProvider*)self;
  HostFree(p->path);
  HostFree(p->content);
  p->path = CopyBytes(path, path_size);
  p->path_size = path_size;
  p->content = CopyBytes(content, content_size);
  p->content_size = content_size;
  return 1;
}

static int32_t FileGetResource(FileProviderCStruct* self, int32_t id, StringSink sink,
                               void* user_data) {
  (void)self;
  if (id == 1000) {
    sink("OggS", 4, user_data);
    return 7; /* any non-zero is true */
  }
  sink("", 0, user_data);
  return 0;
}

/* The provider stays usable afterwards. The pointers must be nulled, because the next write or
   destroy frees them again. */
static void FileDeleteAllData(FileProviderCStruct* self) {
  HostFileProvider* p = (HostFileProvider*)self;
  HostFree(p->path);
  HostFree(p->content);
  p->path = NULL;
  p->content = NULL;
  p->path_size = 0;
  p->content_size = 0;
}

/* The secure functions are the plain ones, so both share the single file. The caller releases the
   provider through its destroy function. */
FileProviderCStruct* CHostNewFileProvider(void) {
  HostFileProvider* p = (HostFileProvider*)HostAlloc(sizeof(HostFileProvider));
  p->c.header.tag = kCStructTag;
  p->c.destroy = FileDestroy;
  p->c.ReadFile = FileRead;
  p->c.WriteFile = FileWrite;
  p->c.ReadSecureFile = FileRead;
  p->c.WriteSecureFile = FileWrite;
  p->c.GetResource = FileGetResource;
  p->c.DeleteAllData = FileDeleteAllData;
  return &p->c;
}

/* ---- A single-shot callback run with one string -------------------------------- */

static void CallbackRun(CallbackCStruct* self, const char* data, size_t size) {
  /* The one-byte data block serves as the "not yet run" mark. Running frees and nulls it, so a
     second run does nothing and destroy doesn't free it twice. */
  if (!self->data) return; /* spent */
  ++g_callback_runs;
  /* Keeps room for the terminator: a 100-byte text is cut to 63 bytes plus the zero. */
  if (size >= sizeof(g_callback_text)) size = sizeof(g_callback_text) - 1;
  memcpy(g_callback_text, data, size);
  g_callback_text[size] = '\0';
  HostFree(self->data);
  self->data = NULL;
}

static void CallbackDestroy(CallbackCStruct* self) {
  HostFree(self->data);
  HostFree(self);
}

/* Two allocations, the struct and its mark, matched by two frees whether or not it ran before
   being destroyed. The driver below hands it to ProcessAuthData and doesn't destroy it itself. */
CallbackCStruct* CHostNewStringCallback(void) {
  CallbackCStruct* c = (CallbackCStruct*)HostAlloc(sizeof(CallbackCStruct));
  c->header.tag = kCStructTag;
  c->destroy = CallbackDestroy;
  /* The cast only stores the pointer under a general type; it must be called with CallbackRun's
     own signature. */
  c->run = (CStructFunction)CallbackRun;
  c->data = HostAlloc(1);
  return c;
}

/* ---- Driving a received platform struct ----------------------------------------- */

typedef struct Text {
  char bytes[256];
  size_t size;
  int calls;
} Text;

/* Keeps the last text, cut to 256 bytes and without a terminator, and counts calls so the driver
   can tell an empty answer from none. */
static void TextSink(const char* data, size_t size, void* user_data) {
  Text* text = (Text*)user_data;
  ++text->calls;
  if (size > sizeof(text->bytes)) size = sizeof(text->bytes);
  if (size) memcpy(text->bytes, data, size);
  text->size = size;
}

/* Needs a local named failed and a label named done in the function that uses it. */
#define CHECK(condition) \
  do {                   \
    if (!(condition)) {  \
      failed = __LINE__; \
      goto done;         \
    }                    \
  } while (0)

/* Returns 0, or the source line of the first check that failed. It consumes the platform struct:
   every path ends at done, where api is destroyed. */
int CHostDrivePlatform(PlatformApiCStruct* api, int expect_mic_muted) {
  int failed = 0;
  FileProviderCStruct* file = NULL;
  FileProviderCStruct* file_again = NULL;
  NetworkProviderCStruct* network = NULL;
  SystemProviderCStruct* system = NULL;
  AuthProviderCStruct* auth = NULL;
  AudioInputProviderCStruct* audio_input = NULL;
  AudioOutputProviderCStruct* audio_output = NULL;
  Text text;
  static const char kPath[] = "c_host/file";
  /* The zero in the middle shows that content travels by size: three bytes must come back, where a
     C string would end after one. */
  static const char kContent[] = {'c', '\0', 'h'};

  file = api->GetFileProvider(api);
  file_again = api->GetFileProvider(api);
  /* Each call must hand out a struct of its own, since both are destroyed below. Writing through
     one and reading through the other then shows that they reach the same storage. */
  CHECK(file && file_again && file != file_again);
  CHECK(file->header.tag == kCStructTag);
  CHECK(file->header.context == api->header.context);

  CHECK(file->WriteFile(file, kPath, sizeof(kPath) - 1, kContent, sizeof(kContent)) != 0);
  memset(&text, 0, sizeof(text));
  file_again->ReadFile(file_again, kPath, sizeof(kPath) - 1, TextSink, &text);
  CHECK(text.calls == 1 && text.size == sizeof(kContent));
  CHECK(memcmp(text.bytes, kContent, sizeof(kContent)) == 0);
  memset(&text, 0, sizeof(text));
  file->ReadFile(file, "missing", 7, TextSink, &text);
  CHECK(text.calls == 1 && text.size == 0);

  network = api->GetNetworkProvider(api);
  CHECK(network != NULL);
  /* No network-state file: UNKNOWN. */
  CHECK(network->GetConnectivityState(network) == 0);

  system = api->GetSystemProvider(api);
  CHECK(system != NULL);
  /* Any non-zero value means true, so both sides are reduced to 0 or 1 before comparing. */
  CHECK((system->IsMicMuted(system) != 0) == (expect_mic_muted != 0));
  /* The reference has no power interface. */
  CHECK(system->GetPowerDelegate(system) == NULL);
  /* The reference hands the data back unchanged, at once. */
  system->ProcessAuthData(system, 1, "sign-in", 7, CHostNewStringCallback());

  auth = api->GetAuthProvider(api);
  CHECK(auth != NULL);
  memset(&text, 0, sizeof(text));
  auth->GetClientId(auth, TextSink, &text);
  CHECK(text.calls == 1 && text.size == 0);

  audio_input = api->GetAudioInputProvider(api);
  audio_output = api->GetAudioOutputProvider(api);
  CHECK(audio_input && audio_output);
  CHECK(audio_input->GetAudioInput(audio_input) != NULL);
  CHECK(audio_output->GetLoopbackInput(audio_output) == NULL);

done:
  /* The pointers start as null, so an early jump here destroys just what was obtained. The
     platform goes last, after the providers it gave out. */
  if (file) file->destroy(file);
  if (file_again) file_again->destroy(file_again);
  if (network) network->destroy(network);
  if (system) system->destroy(system);
  if (auth) auth->destroy(auth);
  if (audio_input) audio_input->destroy(audio_input);
  if (audio_output) audio_output->destroy(audio_output);
  api->destroy(api);
  return failed;
}
