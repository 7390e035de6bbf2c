/*
 * A host program as an embedder writes it: C11, the public header for the types, and
 * the library loaded at run time by path. It finds the eleven public names, then uses
 * the C interface without starting it: version, free of NULL, one handle (empty
 * device id), a refused second handle, a refused empty model id, and the free.
 *
 *   embedder_c_host <path of libvocari_embedder.so> <root folder>
 *
 * Exit status 0 when everything holds; otherwise the first failure is printed.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "contrib/internal/kiln/vocari_embedder.h"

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

static int g_events;

/* Every text handed over is the host's to free. */
static void Listen(int event_code, char* json) {
  (void)event_code;
  ++g_events;
  free(json);
}

static int Fail(const char* what) {
  fprintf(stderr, "embedder_c_host: %s\n", what);
  return 1;
}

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

int main(int argc, char** argv) {
  struct Interface api;
  void* library;
  vocari_handle* handle;
  const char* id;

  if (argc != 3) return Fail("usage: embedder_c_host <library> <root>");
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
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

  if (strcmp(api.version(), "190283") != 0) return Fail("unexpected version");
  api.free_handle(NULL);

  handle = api.new_handle(&Listen, "c-host-model", argv[2]);
  if (!handle) return Fail("no handle");
  id = api.device_id(handle);
  if (!id || id[0] != '\0') return Fail("device id before start is not empty");
  /* One handle per process. */
  if (api.new_handle(&Listen, "c-host-model", argv[2])) return Fail("a second handle");
  if (api.new_handle(&Listen, "", argv[2])) return Fail("a handle for an empty model id");
  /* Before start-up finished these are ignored. */
  api.start_conversation(handle);
  api.stop_conversation(handle);
  api.send_text_query(handle, "hello");
  api.free_handle(handle);

  /* No dlclose: threads and state of the library live for the process. */
  printf("embedder_c_host: ok (%d events)\n", g_events);
  return 0;
}
