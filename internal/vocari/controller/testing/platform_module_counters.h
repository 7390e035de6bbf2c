/* What the test platform modules (platform_module.c) count, through the context
 * pointer their entry function receives. A NULL context counts nothing. */
#ifndef INTERNAL_VOCARI_CONTROLLER_TESTING_PLATFORM_MODULE_COUNTERS_H_
#define INTERNAL_VOCARI_CONTROLLER_TESTING_PLATFORM_MODULE_COUNTERS_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatformModuleCounters {
  int entries_created;
  int entries_destroyed;
  int providers_created;
  int providers_destroyed;
  /* Set when the auth provider was created with a platform that had a file provider. */
  int auth_saw_file_provider;
  /* One letter per provider destroyed, in order: f file, a auth, i audio input,
   * o audio output, n network, s system. */
  char destroyed_kinds[16];
  /* The configuration text the file provider was created with (cut to fit). */
  char file_config[128];
} PlatformModuleCounters;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* INTERNAL_VOCARI_CONTROLLER_TESTING_PLATFORM_MODULE_COUNTERS_H_ */
