/*
 * A platform module for the loader's tests, written in C against cstructs.h alone.
 * Compile definitions choose the variant:
 *   MODULE_SERVES     bit set of the providers it creates (1 file, 2 auth, 4 audio
 *                     input, 8 audio output, 16 network, 32 system); others are NULL;
 *   MODULE_NO_ENTRY   exports no entry function;
 *   MODULE_NULL_ENTRY its entry function returns NULL.
 * Its providers answer with neutral values and drop every callback they receive.
 * The context is a PlatformModuleCounters (or NULL).
 */
#include <stdlib.h>
#include <string.h>

#include "contrib/internal/kiln/cstructs.h"
#include "internal/vocari/controller/testing/platform_module_counters.h"

#ifndef MODULE_SERVES
/* Builds tables of function pointers that a host calls through plain C structs. The entry function
   normally returns a table whose create functions each destroy the platform struct they are given,
   then return a new provider table or NULL according to the bit set. The context given to the
   entry function is copied into the header of each struct, which is how creations and destructions
   reach the same counters. Each struct is freed through its own destroy pointer, and the counters
   must outlive the last of them. The default 63 is 1+2+4+8+16+32, so all six providers are
   created. */
#define MODULE_SERVES 63
#endif

/* Keeps the symbol visible even when the module is built with hidden visibility by default, so a
   lookup by name can find it. */
#define EXPORTED __attribute__((visibility("default")))

/* Gives NULL when the entry function got a NULL context, so callers test the result before
   counting. */
static PlatformModuleCounters* CountersOf(const CStructHeader* header) {
  return (PlatformModuleCounters*)header->context;
}

/* Allocates a zeroed struct of the full provider size and fills in the header through a cast, so
   CStructHeader must be the first thing in each provider struct. Zeroing leaves a function pointer
   that the New functions do not set as NULL. The creation is counted here, once per provider;
   FreeStruct is the counterpart. */
static void* NewStruct(size_t size, void* context) {
  CStructHeader* header = (CStructHeader*)calloc(1, size);
  header->tag = kCStructTag;
  header->context = context;
  if (context) ++((PlatformModuleCounters*)context)->providers_created;
  return header;
}

/* Shared end of the providers' destroy functions; kind is the letter recorded for the provider.
   The counters pointer is read from the header before the struct is freed. */
static void FreeStruct(void* c, char kind) {
  PlatformModuleCounters* counters = CountersOf((CStructHeader*)c);
  if (counters) {
    const int n = counters->providers_destroyed++;
    /* The total keeps rising after the record is full. With 16 bytes, n from 0 to 14 stores a
       letter and the 16th destruction, n = 15, is only counted, so the last byte stays free for
       the terminator that a zeroed counters struct provides. */
    if (n < (int)sizeof(counters->destroyed_kinds) - 1) counters->destroyed_kinds[n] = kind;
  }
  free(c);
}

/* Takes ownership: the callback is destroyed without being run, so whoever passed it gets no
   result. NULL is accepted. */
static void DropCallback(CallbackCStruct* callback) {
  if (callback) callback->destroy(callback);
}

static void SendEmpty(StringSink sink, void* user_data) {
  if (sink) sink("", 0, user_data);
}

/* ---- File ----------------------------------------------------------------------- */

static void FileDestroy(FileProviderCStruct* self) { FreeStruct(self, 'f'); }
static void FileRead(FileProviderCStruct* self, const char* path, size_t path_size,
                     StringSink sink, void* user_data) {
  SendEmpty(sink, user_data);
}
/* Returns 1 but stores nothing, so a later read still delivers the empty string. */
static int32_t FileWrite(FileProviderCStruct* self, const char* path, size_t path_size,
                         const char* content, size_t content_size) {
  return 1;
}
static int32_t FileGetResource(FileProviderCStruct* self, int32_t id, StringSink sink,
                               void* user_data) {
  SendEmpty(sink, user_data);
  return 0;
}
static void FileDeleteAll(FileProviderCStruct* self) {}

static FileProviderCStruct* NewFile(void* context) {
  FileProviderCStruct* c = (FileProviderCStruct*)NewStruct(sizeof(*c), context);
  c->destroy = FileDestroy;
  c->ReadFile = FileRead;
  c->WriteFile = FileWrite;
  c->ReadSecureFile = FileRead;
  c->WriteSecureFile = FileWrite;
  c->GetResource = FileGetResource;
  c->DeleteAllData = FileDeleteAll;
  return c;
}

/* ---- Auth ----------------------------------------------------------------------- */

static void AuthDestroy(AuthProviderCStruct* self) { FreeStruct(self, 'a'); }
static void AuthString(AuthProviderCStruct* self, StringSink sink, void* user_data) {
  SendEmpty(sink, user_data);
}
/* Announces a list of zero entries and never calls add, so the caller sees an empty chain. */
static void AuthChain(AuthProviderCStruct* self, ListReserveFunction reserve,
                      StringListAddFunction add, void* user_data) {
  if (reserve) reserve(0, user_data);
}
/* The claims source is not called, so none of the claim_count pairs is read; done is destroyed
   before this returns. */
static void AuthAttestation(AuthProviderCStruct* self, const char* content,
                            size_t content_size, size_t claim_count, StringPairSource claims,
                            void* claims_user_data, CallbackCStruct* done) {
  DropCallback(done);
}
static void AuthAssertion(AuthProviderCStruct* self, const char* key_identifier,
                          size_t key_identifier_size, size_t claim_count,
                          StringPairSource claims, void* claims_user_data,
                          CallbackCStruct* done) {
  DropCallback(done);
}
static void AuthDevice(AuthProviderCStruct* self, size_t claim_count, StringPairSource claims,
                       void* claims_user_data, CallbackCStruct* done) {
  DropCallback(done);
}
static void AuthRemoveKey(AuthProviderCStruct* self, const char* key_identifier,
                          size_t key_identifier_size) {}
static void AuthRemoveAll(AuthProviderCStruct* self) {}

static AuthProviderCStruct* NewAuth(void* context) {
  AuthProviderCStruct* c = (AuthProviderCStruct*)NewStruct(sizeof(*c), context);
  c->destroy = AuthDestroy;
  c->GetClientId = AuthString;
  c->GetClientCertificateChain = AuthChain;
  c->GetLeafCertificateThumbprint = AuthString;
  c->CreateCredentialAttestationJwt = AuthAttestation;
  c->CreateCredentialAssertionJwt = AuthAssertion;
  c->CreateDeviceAttestationJwt = AuthDevice;
  c->RemoveCredentialKey = AuthRemoveKey;
  c->RemoveAllCredentialKeys = AuthRemoveAll;
  return c;
}

/* ---- Audio input ---------------------------------------------------------------- */

static void InputDestroy(AudioInputProviderCStruct* self) { FreeStruct(self, 'i'); }
static AudioInputCStruct* InputGet(AudioInputProviderCStruct* self) { return NULL; }
static int64_t InputTime(AudioInputProviderCStruct* self) { return 0; }

static AudioInputProviderCStruct* NewAudioInput(void* context) {
  AudioInputProviderCStruct* c = (AudioInputProviderCStruct*)NewStruct(sizeof(*c), context);
  c->destroy = InputDestroy;
  c->GetAudioInput = InputGet;
  c->GetCurrentTimeUs = InputTime;
  return c;
}

/* ---- Audio output --------------------------------------------------------------- */

static void OutputDestroy(AudioOutputProviderCStruct* self) { FreeStruct(self, 'o'); }
static AudioOutputCStruct* OutputCreate(AudioOutputProviderCStruct* self, int32_t type,
                                        const COutputStreamFormat* format) {
  return NULL;
}
static void OutputFormats(AudioOutputProviderCStruct* self, ListReserveFunction reserve,
                          Int32ListAddFunction add, void* user_data) {
  if (reserve) reserve(0, user_data);
}
static AudioInputCStruct* OutputLoopback(AudioOutputProviderCStruct* self) { return NULL; }
static int32_t OutputReserved(AudioOutputProviderCStruct* self) { return 0; }
static VolumeControlCStruct* OutputVolume(AudioOutputProviderCStruct* self) { return NULL; }
/* The callback is released at registration instead of being held, so no state change is reported
   and OutputDestroy has no callback to release. */
static void OutputEmitting(AudioOutputProviderCStruct* self, CallbackCStruct* callback) {
  DropCallback(callback);
}

static AudioOutputProviderCStruct* NewAudioOutput(void* context) {
  AudioOutputProviderCStruct* c = (AudioOutputProviderCStruct*)NewStruct(sizeof(*c), context);
  c->destroy = OutputDestroy;
  c->CreateAudioOutput = OutputCreate;
  c->GetSupportedStreamFormats = OutputFormats;
  c->GetLoopbackInput = OutputLoopback;
  c->ReservedQuery = OutputReserved;
  c->GetVolumeControl = OutputVolume;
  c->RegisterAudioEmittingStateCallback = OutputEmitting;
  return c;
}

/* ---- Network -------------------------------------------------------------------- */

static void NetworkDestroy(NetworkProviderCStruct* self) { FreeStruct(self, 'n'); }
static int32_t NetworkState(NetworkProviderCStruct* self) { return 0; }
static MdnsResponderCStruct* NetworkMdns(NetworkProviderCStruct* self) { return NULL; }

static NetworkProviderCStruct* NewNetwork(void* context) {
  NetworkProviderCStruct* c = (NetworkProviderCStruct*)NewStruct(sizeof(*c), context);
  c->destroy = NetworkDestroy;
  c->GetConnectivityState = NetworkState;
  c->GetMdnsResponder = NetworkMdns;
  return c;
}

/* ---- System --------------------------------------------------------------------- */

static void SystemDestroy(SystemProviderCStruct* self) { FreeStruct(self, 's'); }
static int32_t SystemMicMuted(SystemProviderCStruct* self) { return 0; }
static void SystemMicObserver(SystemProviderCStruct* self, CallbackCStruct* callback) {
  DropCallback(callback);
}
static SystemProviderChildCStruct* SystemPower(SystemProviderCStruct* self) { return NULL; }
/* Returns 0 without writing state or level, so a caller must not read them unless it set them
   first. */
static int32_t SystemBattery(SystemProviderCStruct* self, int32_t* state, int32_t* level) {
  return 0;
}
static void SystemTimeZone(SystemProviderCStruct* self, const char* time_zone,
                           size_t time_zone_size, const char* locale, size_t locale_size) {}
static void SystemAuthData(SystemProviderCStruct* self, int32_t mode, const char* data,
                           size_t data_size, CallbackCStruct* done) {
  DropCallback(done);
}

static SystemProviderCStruct* NewSystem(void* context) {
  SystemProviderCStruct* c = (SystemProviderCStruct*)NewStruct(sizeof(*c), context);
  c->destroy = SystemDestroy;
  c->IsMicMuted = SystemMicMuted;
  c->RegisterMicStateObserver = SystemMicObserver;
  c->GetPowerDelegate = SystemPower;
  c->GetBatteryState = SystemBattery;
  c->SetTimeZoneAndLocale = SystemTimeZone;
  c->ProcessAuthData = SystemAuthData;
  return c;
}

/* ---- Entry ---------------------------------------------------------------------- */

/* Every create operation takes over the platform struct. */
static void DropPlatform(PlatformApiCStruct* platform) {
  if (platform) platform->destroy(platform);
}

/* Nonzero when the bit is in the set: with MODULE_SERVES 5, SERVES(4) is 4 and SERVES(2) is 0. The
   parentheses let the definition be an expression such as 1|4. */
#define SERVES(bit) ((MODULE_SERVES) & (bit))

static AuthProviderCStruct* EntryAuth(PlatformEntrypointCStruct* self, const char* config,
                                      size_t config_size, PlatformApiCStruct* platform) {
  PlatformModuleCounters* counters = CountersOf(&self->header);
  if (counters && platform) {
    FileProviderCStruct* file = platform->GetFileProvider(platform);
    if (file) {
      counters->auth_saw_file_provider = 1;
      file->destroy(file); /* a view: the provider stays */
    }
  }
  /* Comes after the file provider lookup, because the platform must not be used once it has been
     destroyed. It runs even when the auth bit is off, since ownership passed with the call. */
  DropPlatform(platform);
  return SERVES(2) ? NewAuth(self->header.context) : NULL;
}
static AudioInputProviderCStruct* EntryAudioInput(PlatformEntrypointCStruct* self,
                                                  const char* config, size_t config_size,
                                                  PlatformApiCStruct* platform) {
  DropPlatform(platform);
  return SERVES(4) ? NewAudioInput(self->header.context) : NULL;
}
static AudioOutputProviderCStruct* EntryAudioOutput(PlatformEntrypointCStruct* self,
                                                    const char* config, size_t config_size,
                                                    PlatformApiCStruct* platform) {
  DropPlatform(platform);
  return SERVES(8) ? NewAudioOutput(self->header.context) : NULL;
}
static FileProviderCStruct* EntryFile(PlatformEntrypointCStruct* self, const char* config,
                                      size_t config_size, PlatformApiCStruct* platform) {
  PlatformModuleCounters* counters = CountersOf(&self->header);
  if (counters) {
    /* Room is kept for the terminator: of the 128 bytes at most 127 hold text, so a 200-byte
       configuration is cut to 127 with the zero at index 127, while a 5-byte one is stored whole
       with the zero at index 5. */
    size_t size = config_size < sizeof(counters->file_config) - 1
                      ? config_size
                      : sizeof(counters->file_config) - 1;
    /* With size 0 the copy is skipped, so config may then be NULL; memcpy needs valid pointers
       even for zero bytes. */
    if (size) memcpy(counters->file_config, config, size);
    counters->file_config[size] = 0;
  }
  DropPlatform(platform);
  return SERVES(1) ? NewFile(self->header.context) : NULL;
}
static NetworkProviderCStruct* EntryNetwork(PlatformEntrypointCStruct* self, const char* config,
                                            size_t config_size, PlatformApiCStruct* platform) {
  DropPlatform(platform);
  return SERVES(16) ? NewNetwork(self->header.context) : NULL;
}
static SystemProviderCStruct* EntrySystem(PlatformEntrypointCStruct* self, const char* config,
                                          size_t config_size, PlatformApiCStruct* platform) {
  DropPlatform(platform);
  return SERVES(32) ? NewSystem(self->header.context) : NULL;
}

/* Providers hold the context itself and no pointer to this struct, so the entrypoint may be
   destroyed before them. It is counted in entries_destroyed and leaves no letter in
   destroyed_kinds, which is why FreeStruct is not used. */
static void EntryDestroy(PlatformEntrypointCStruct* self) {
  PlatformModuleCounters* counters = CountersOf(&self->header);
  if (counters) ++counters->entries_destroyed;
  free(self);
}

#ifndef MODULE_NO_ENTRY
/* C linkage leaves the name unmangled, so it can be looked up as written. The caller owns the
   result and gives it back through destroy. */
EXPORTED PlatformEntrypointCStruct* NewLibvocariPlatformEntrypoint(void* context) {
#ifdef MODULE_NULL_ENTRY
  /* Returns before touching the context, so entries_created stays unchanged in this variant. */
  return NULL;
#else
  /* Allocated directly and not by NewStruct, which would count it as a provider. */
  PlatformEntrypointCStruct* c = (PlatformEntrypointCStruct*)calloc(1, sizeof(*c));
  c->header.tag = kCStructTag;
  c->header.context = context;
  if (context) ++((PlatformModuleCounters*)context)->entries_created;
  c->destroy = EntryDestroy;
  c->CreateAuthProvider = EntryAuth;
  c->CreateAudioInputProvider = EntryAudioInput;
  c->CreateAudioOutputProvider = EntryAudioOutput;
  c->CreateFileProvider = EntryFile;
  c->CreateNetworkProvider = EntryNetwork;
  c->CreateSystemProvider = EntrySystem;
  return c;
#endif
}
#endif
