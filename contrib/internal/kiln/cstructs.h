/*
 * The plain-C form in which every object interface crosses the library boundary:
 * between the library and the host that loads it, and between the library and the
 * platform modules it loads. Both sides share only these layouts, the C calling
 * convention and the value conventions below; no C++ object crosses, and nothing
 * allocated on one side is freed on the other.
 *
 * Every struct starts with a `CStructHeader` and continues with one function pointer
 * per operation; every function takes the struct itself first. Whatever follows the
 * listed slots is private to the side that built the struct and is never read by the
 * other side.
 *
 * Layout. On the 32-bit reference target every header field is 4 bytes and the
 * header is 16 bytes. Wider targets keep `tag` and `reserved` at 32 bits and make
 * `context` and `peer` pointer-sized, so the header is 8 + 2 x pointer bytes (16 on
 * 32-bit ARM, 24 on x86-64) and function slot n sits at 8 + (2 + n) x pointer. A
 * `reserved` word copied into a `context` is widened to a pointer. The static
 * assertions at the end of this file pin every slot.
 *
 * Value conventions:
 * - a string argument is (pointer, byte count), not NUL-terminated, copied by the
 *   callee if it keeps it; a string result comes back through a `StringSink` that the
 *   callee calls exactly once;
 * - a bool is a 32-bit int: any non-zero value is true, the library sends 0 or 1;
 * - a volume in [0, 1] is a 32-bit int percent (times 100, truncated toward zero);
 * - a fraction in [0, 1] is a u32 fixed point (times 2^32, saturating at 0xFFFFFFFF);
 * - a list result is reported through a reserve function (called once with the count)
 *   and an add function (called once per element, in order);
 * - a list of string pairs as an argument is (count, `StringPairSource`, user data):
 *   the callee asks for index 0 to count - 1 in order and copies each pair before it
 *   asks for the next;
 * - a callback is a `CallbackCStruct`; whether it is single-shot or repeating is fixed
 *   per operation;
 * - an interface object is a pointer to its struct, NULL for none.
 *
 * `tag` is written by every builder and compared by no side.
 *
 * Compiles as C11 and as C++17.
 */
#ifndef CONTRIB_INTERNAL_KILN_CSTRUCTS_H_
#define CONTRIB_INTERNAL_KILN_CSTRUCTS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kCStructTag = 0x1ab11ab1 };

typedef struct CStructHeader {
  uint32_t tag;      /* kCStructTag */
  uint32_t reserved; /* 0 in every struct the library builds */
  void* context;     /* the builder's context; read for nothing else */
  void* peer;        /* the audio-input observer's registration; 0 elsewhere */
} CStructHeader;

/* ---- Auxiliary types of the value conventions ---------------------------------- */

typedef struct StringView {
  const char* data;
  size_t size;
} StringView;

typedef struct StringPairView {
  const char* first_data;
  size_t first_size;
  const char* second_data;
  size_t second_size;
} StringPairView;

typedef void (*StringSink)(const char* data, size_t size, void* user_data);
typedef void (*StringPairSource)(void* user_data, size_t index, StringPairView* pair);
typedef void (*ListReserveFunction)(size_t count, void* user_data);
typedef void (*Int32ListAddFunction)(const int32_t* element, void* user_data);
typedef void (*StringListAddFunction)(const StringView* element, void* user_data);

/* Any function pointer; cast back to the operation's own type before the call. */
typedef void (*CStructFunction)(void);

/* ---- Callbacks ------------------------------------------------------------------ */

typedef struct CallbackCStruct CallbackCStruct;

/* The forms of `CallbackCStruct.run`, by the values the callback is run with. */
typedef void (*CallbackRunNoValues)(CallbackCStruct* self);
typedef void (*CallbackRunInt)(CallbackCStruct* self, int32_t value);
typedef void (*CallbackRunString)(CallbackCStruct* self, const char* data, size_t size);
typedef void (*CallbackRunIntString)(CallbackCStruct* self, int32_t value, const char* data,
                                     size_t size);
typedef void (*CallbackRunIntStringString)(CallbackCStruct* self, int32_t value,
                                           const char* first_data, size_t first_size,
                                           const char* second_data, size_t second_size);

/*
 * A callback crossing the boundary. `run` of a single-shot callback runs it once and
 * releases its data (a second run does nothing); `run` of a repeating one runs it
 * and keeps everything. `destroy` releases the data if it is still held and frees the
 * struct. A zero `run_fn` makes `run` do nothing. The last three members are private
 * to the builder.
 */
struct CallbackCStruct {
  CStructHeader header;
  void (*destroy)(CallbackCStruct* self);
  CStructFunction run; /* one of the CallbackRun... forms */
  void* data;
  CStructFunction run_fn;
  void (*free_fn)(void* data);
};

/* ---- Records passed by pointer -------------------------------------------------- */

/* Format of a platform audio stream or captured block. */
typedef struct CPlatformAudioFormat {
  int32_t sample_rate;
  int32_t encoding;
  int32_t num_channels;
} CPlatformAudioFormat;

/* Format of a playback stream; note the order differs from CPlatformAudioFormat. */
typedef struct COutputStreamFormat {
  int32_t encoding;
  int32_t sample_rate;
  int32_t num_channels;
} COutputStreamFormat;

/* ---- Platform provider structs -------------------------------------------------- */

typedef struct PlatformEntrypointCStruct PlatformEntrypointCStruct;
typedef struct PlatformApiCStruct PlatformApiCStruct;
typedef struct AudioInputProviderCStruct AudioInputProviderCStruct;
typedef struct AudioInputCStruct AudioInputCStruct;
typedef struct AudioInputObserverCStruct AudioInputObserverCStruct;
typedef struct AudioInputBufferCStruct AudioInputBufferCStruct;
typedef struct AudioOutputProviderCStruct AudioOutputProviderCStruct;
typedef struct AudioOutputCStruct AudioOutputCStruct;
typedef struct AudioOutputDelegateCStruct AudioOutputDelegateCStruct;
typedef struct VolumeControlCStruct VolumeControlCStruct;
typedef struct AuthProviderCStruct AuthProviderCStruct;
typedef struct FileProviderCStruct FileProviderCStruct;
typedef struct NetworkProviderCStruct NetworkProviderCStruct;
typedef struct MdnsResponderCStruct MdnsResponderCStruct;
typedef struct SystemProviderCStruct SystemProviderCStruct;
typedef struct SystemProviderChildCStruct SystemProviderChildCStruct;

/*
 * A platform module's entry (owning). Each create operation takes the provider
 * configuration text and a platform struct, which the callee takes over and
 * destroys; it returns a provider struct that owns its provider, or NULL.
 */
struct PlatformEntrypointCStruct {
  CStructHeader header;
  void (*destroy)(PlatformEntrypointCStruct* self);
  AuthProviderCStruct* (*CreateAuthProvider)(PlatformEntrypointCStruct* self,
                                             const char* config, size_t config_size,
                                             PlatformApiCStruct* platform);
  AudioInputProviderCStruct* (*CreateAudioInputProvider)(PlatformEntrypointCStruct* self,
                                                         const char* config,
                                                         size_t config_size,
                                                         PlatformApiCStruct* platform);
  AudioOutputProviderCStruct* (*CreateAudioOutputProvider)(PlatformEntrypointCStruct* self,
                                                           const char* config,
                                                           size_t config_size,
                                                           PlatformApiCStruct* platform);
  FileProviderCStruct* (*CreateFileProvider)(PlatformEntrypointCStruct* self,
                                             const char* config, size_t config_size,
                                             PlatformApiCStruct* platform);
  NetworkProviderCStruct* (*CreateNetworkProvider)(PlatformEntrypointCStruct* self,
                                                   const char* config, size_t config_size,
                                                   PlatformApiCStruct* platform);
  SystemProviderCStruct* (*CreateSystemProvider)(PlatformEntrypointCStruct* self,
                                                 const char* config, size_t config_size,
                                                 PlatformApiCStruct* platform);
};

/* What a platform module exports as "NewLibvocariPlatformEntrypoint". */
typedef PlatformEntrypointCStruct* (*NewLibvocariPlatformEntrypointFunction)(void* context);

/*
 * The provider bundle (view). Every getter builds a new provider struct that does
 * not own its provider; the caller destroys it. NULL when the bundle has none.
 */
struct PlatformApiCStruct {
  CStructHeader header;
  void (*destroy)(PlatformApiCStruct* self);
  AudioInputProviderCStruct* (*GetAudioInputProvider)(PlatformApiCStruct* self);
  AudioOutputProviderCStruct* (*GetAudioOutputProvider)(PlatformApiCStruct* self);
  AuthProviderCStruct* (*GetAuthProvider)(PlatformApiCStruct* self);
  FileProviderCStruct* (*GetFileProvider)(PlatformApiCStruct* self);
  NetworkProviderCStruct* (*GetNetworkProvider)(PlatformApiCStruct* self);
  SystemProviderCStruct* (*GetSystemProvider)(PlatformApiCStruct* self);
};

/* Capture provider (owns its provider when built so). The audio input is lent and
 * lives as long as this struct. */
struct AudioInputProviderCStruct {
  CStructHeader header;
  void (*destroy)(AudioInputProviderCStruct* self);
  AudioInputCStruct* (*GetAudioInput)(AudioInputProviderCStruct* self);
  int64_t (*GetCurrentTimeUs)(AudioInputProviderCStruct* self);
};

/* A capture stream (lent, no destroy). */
struct AudioInputCStruct {
  CStructHeader header;
  void (*GetFormat)(AudioInputCStruct* self, CPlatformAudioFormat* format);
  void (*AddObserver)(AudioInputCStruct* self, AudioInputObserverCStruct* observer);
  void (*RemoveObserver)(AudioInputCStruct* self, AudioInputObserverCStruct* observer);
};

/* A capture observer (lent, self-ending: it frees itself after OnStopped). While it is
 * added, its `peer` holds the stream side's registration. */
struct AudioInputObserverCStruct {
  CStructHeader header;
  void (*OnAudioData)(AudioInputObserverCStruct* self, AudioInputBufferCStruct* buffer,
                      int64_t timestamp);
  void (*OnError)(AudioInputObserverCStruct* self, int32_t code);
  void (*OnStopped)(AudioInputObserverCStruct* self);
};

/* One captured block; handed to OnAudioData as a view valid only during the call. */
struct AudioInputBufferCStruct {
  CStructHeader header;
  void (*destroy)(AudioInputBufferCStruct* self);
  void (*GetFormat)(AudioInputBufferCStruct* self, CPlatformAudioFormat* format);
  const uint8_t* (*GetData)(AudioInputBufferCStruct* self);
  uint8_t* (*GetWritableData)(AudioInputBufferCStruct* self);
  int32_t (*GetFrameCount)(AudioInputBufferCStruct* self);
};

/* Playback provider (owns its provider when built so). The loopback input and the
 * volume control are lent and live as long as this struct. */
struct AudioOutputProviderCStruct {
  CStructHeader header;
  void (*destroy)(AudioOutputProviderCStruct* self);
  AudioOutputCStruct* (*CreateAudioOutput)(AudioOutputProviderCStruct* self, int32_t type,
                                           const COutputStreamFormat* format);
  void (*GetSupportedStreamFormats)(AudioOutputProviderCStruct* self,
                                    ListReserveFunction reserve, Int32ListAddFunction add,
                                    void* user_data);
  AudioInputCStruct* (*GetLoopbackInput)(AudioOutputProviderCStruct* self);
  int32_t (*ReservedQuery)(AudioOutputProviderCStruct* self);
  VolumeControlCStruct* (*GetVolumeControl)(AudioOutputProviderCStruct* self);
  /* Repeating, run with one bool (CallbackRunInt). */
  void (*RegisterAudioEmittingStateCallback)(AudioOutputProviderCStruct* self,
                                             CallbackCStruct* callback);
};

/* One playback stream (owning). */
struct AudioOutputCStruct {
  CStructHeader header;
  void (*destroy)(AudioOutputCStruct* self);
  int32_t (*GetType)(AudioOutputCStruct* self);
  void (*Start)(AudioOutputCStruct* self, AudioOutputDelegateCStruct* delegate);
  void (*Stop)(AudioOutputCStruct* self);
};

/* A playback stream's sample source (lent, self-ending after OnStopped). */
struct AudioOutputDelegateCStruct {
  CStructHeader header;
  /* |done|: single-shot, run with the byte count written (CallbackRunInt). */
  void (*FillBuffer)(AudioOutputDelegateCStruct* self, uint8_t* buffer, int32_t size,
                     int64_t timestamp, CallbackCStruct* done);
  void (*OnEndOfStream)(AudioOutputDelegateCStruct* self);
  void (*OnError)(AudioOutputDelegateCStruct* self, int32_t code);
  void (*OnStopped)(AudioOutputDelegateCStruct* self);
};

/* Volumes as int percent (lent, no destroy). The setters' second int is 1 for a
 * change made by a volume command, else 0. */
struct VolumeControlCStruct {
  CStructHeader header;
  void (*SetAudioFocus)(VolumeControlCStruct* self, int32_t type);
  int32_t (*GetSystemVolume)(VolumeControlCStruct* self);
  void (*SetSystemVolume)(VolumeControlCStruct* self, int32_t percent,
                          int32_t from_volume_command);
  int32_t (*GetAlarmVolume)(VolumeControlCStruct* self);
  void (*SetAlarmVolume)(VolumeControlCStruct* self, int32_t percent,
                         int32_t from_volume_command);
  int32_t (*IsSystemMuted)(VolumeControlCStruct* self);
  void (*SetSystemMuted)(VolumeControlCStruct* self, int32_t muted);
};

/* Device identity (owns its provider when built so). The JWT callbacks are
 * single-shot: (status, JWT, key identifier) for the credential attestation
 * (CallbackRunIntStringString), (status, JWT) for the others (CallbackRunIntString). */
struct AuthProviderCStruct {
  CStructHeader header;
  void (*destroy)(AuthProviderCStruct* self);
  void (*GetClientId)(AuthProviderCStruct* self, StringSink sink, void* user_data);
  void (*GetClientCertificateChain)(AuthProviderCStruct* self, ListReserveFunction reserve,
                                    StringListAddFunction add, void* user_data);
  void (*GetLeafCertificateThumbprint)(AuthProviderCStruct* self, StringSink sink,
                                       void* user_data);
  void (*CreateCredentialAttestationJwt)(AuthProviderCStruct* self, const char* content,
                                         size_t content_size, size_t claim_count,
                                         StringPairSource claims, void* claims_user_data,
                                         CallbackCStruct* done);
  void (*CreateCredentialAssertionJwt)(AuthProviderCStruct* self, const char* key_identifier,
                                       size_t key_identifier_size, size_t claim_count,
                                       StringPairSource claims, void* claims_user_data,
                                       CallbackCStruct* done);
  void (*CreateDeviceAttestationJwt)(AuthProviderCStruct* self, size_t claim_count,
                                     StringPairSource claims, void* claims_user_data,
                                     CallbackCStruct* done);
  void (*RemoveCredentialKey)(AuthProviderCStruct* self, const char* key_identifier,
                              size_t key_identifier_size);
  void (*RemoveAllCredentialKeys)(AuthProviderCStruct* self);
};

/* Storage (owns its provider when built so). GetResource calls the sink also when it
 * returns false. */
struct FileProviderCStruct {
  CStructHeader header;
  void (*destroy)(FileProviderCStruct* self);
  void (*ReadFile)(FileProviderCStruct* self, const char* path, size_t path_size,
                   StringSink sink, void* user_data);
  int32_t (*WriteFile)(FileProviderCStruct* self, const char* path, size_t path_size,
                       const char* content, size_t content_size);
  void (*ReadSecureFile)(FileProviderCStruct* self, const char* path, size_t path_size,
                         StringSink sink, void* user_data);
  int32_t (*WriteSecureFile)(FileProviderCStruct* self, const char* path, size_t path_size,
                             const char* content, size_t content_size);
  int32_t (*GetResource)(FileProviderCStruct* self, int32_t id, StringSink sink,
                         void* user_data);
  void (*DeleteAllData)(FileProviderCStruct* self);
};

/* Network state (owns its provider when built so). GetMdnsResponder builds a new view
 * struct on every call, which the caller destroys; NULL when there is none. */
struct NetworkProviderCStruct {
  CStructHeader header;
  void (*destroy)(NetworkProviderCStruct* self);
  int32_t (*GetConnectivityState)(NetworkProviderCStruct* self);
  MdnsResponderCStruct* (*GetMdnsResponder)(NetworkProviderCStruct* self);
};

/* mDNS responder (view). The done callbacks are single-shot, run with (status,
 * message) (CallbackRunIntString). */
struct MdnsResponderCStruct {
  CStructHeader header;
  void (*destroy)(MdnsResponderCStruct* self);
  void (*AddService)(MdnsResponderCStruct* self, const char* service_type,
                     size_t service_type_size, const char* instance_name,
                     size_t instance_name_size, int32_t port, const char* txt_record,
                     size_t txt_record_size, CallbackCStruct* done);
  void (*RemoveService)(MdnsResponderCStruct* self, const char* service_type,
                        size_t service_type_size, const char* instance_name,
                        size_t instance_name_size);
  void (*UpdateTxtRecord)(MdnsResponderCStruct* self, const char* service_type,
                          size_t service_type_size, const char* instance_name,
                          size_t instance_name_size, const char* txt_record,
                          size_t txt_record_size, CallbackCStruct* done);
};

/* System state (owns its provider when built so). GetPowerDelegate builds a new view
 * struct on every call, which the caller destroys; NULL when there is none. The mic
 * observer is repeating with no values (CallbackRunNoValues); ProcessAuthData's done
 * is single-shot with one string (CallbackRunString). */
struct SystemProviderCStruct {
  CStructHeader header;
  void (*destroy)(SystemProviderCStruct* self);
  int32_t (*IsMicMuted)(SystemProviderCStruct* self);
  void (*RegisterMicStateObserver)(SystemProviderCStruct* self, CallbackCStruct* callback);
  SystemProviderChildCStruct* (*GetPowerDelegate)(SystemProviderCStruct* self);
  /* Writes the battery record's state and level through the two pointers. */
  int32_t (*GetBatteryState)(SystemProviderCStruct* self, int32_t* state, int32_t* level);
  void (*SetTimeZoneAndLocale)(SystemProviderCStruct* self, const char* time_zone,
                               size_t time_zone_size, const char* locale,
                               size_t locale_size);
  void (*ProcessAuthData)(SystemProviderCStruct* self, int32_t mode, const char* data,
                          size_t data_size, CallbackCStruct* done);
};

/* The host's power interface (view). ScheduleWakeUp's callback is single-shot with no
 * values (CallbackRunNoValues). */
struct SystemProviderChildCStruct {
  CStructHeader header;
  void (*destroy)(SystemProviderChildCStruct* self);
  int64_t (*ScheduleWakeUp)(SystemProviderChildCStruct* self, int64_t delay_ms,
                            int64_t companion_ms, CallbackCStruct* callback);
  void (*UnusedOperation1)(SystemProviderChildCStruct* self);
  void (*AcquirePowerLock)(SystemProviderChildCStruct* self);
  void (*ReleasePowerLock)(SystemProviderChildCStruct* self);
};

/* ---- Media records -------------------------------------------------------------- */

typedef struct MediaStatusCStruct MediaStatusCStruct;
typedef struct MediaMetadataCStruct MediaMetadataCStruct;

/* One media status (owning its own copy). GetMetadata builds a new metadata struct
 * on every call, holding its own copy; the caller destroys it. */
struct MediaStatusCStruct {
  CStructHeader header;
  void (*destroy)(MediaStatusCStruct* self);
  int32_t (*GetState)(MediaStatusCStruct* self);
  int32_t (*GetTrackType)(MediaStatusCStruct* self);
  int64_t (*GetPositionMs)(MediaStatusCStruct* self);
  MediaMetadataCStruct* (*GetMetadata)(MediaStatusCStruct* self);
};

/* The metadata of one media status (owning its own copy). */
struct MediaMetadataCStruct {
  CStructHeader header;
  void (*destroy)(MediaMetadataCStruct* self);
  void (*GetAlbum)(MediaMetadataCStruct* self, StringSink sink, void* user_data);
  void (*GetAlbumArt)(MediaMetadataCStruct* self, StringSink sink, void* user_data);
  void (*GetArtist)(MediaMetadataCStruct* self, StringSink sink, void* user_data);
  void (*GetTitle)(MediaMetadataCStruct* self, StringSink sink, void* user_data);
  int64_t (*GetDurationMs)(MediaMetadataCStruct* self);
};

/* ---- Host listeners and handlers ------------------------------------------------ */

typedef struct ConversationStateListenerCStruct ConversationStateListenerCStruct;
typedef struct DeviceStateListenerCStruct DeviceStateListenerCStruct;
typedef struct DeviceActionHandlerCStruct DeviceActionHandlerCStruct;
typedef struct MediaManagerCStruct MediaManagerCStruct;
typedef struct PlaybackStateListenerCStruct PlaybackStateListenerCStruct;

/* The conversation's state (view: destroy frees the struct only). The recognition
 * result arrives flattened: text, stable text, unstable text and event text as
 * (data, size), then the event value as a u32 fraction. */
struct ConversationStateListenerCStruct {
  CStructHeader header;
  void (*destroy)(ConversationStateListenerCStruct* self);
  void (*OnConversationTurnStarted)(ConversationStateListenerCStruct* self, int32_t spoken);
  void (*OnConversationTurnFinished)(ConversationStateListenerCStruct* self,
                                     int32_t resolution);
  void (*OnRecognitionStateChanged)(ConversationStateListenerCStruct* self, int32_t state,
                                    const char* text, size_t text_size,
                                    const char* stable_text, size_t stable_text_size,
                                    const char* unstable_text, size_t unstable_text_size,
                                    const char* event_text, size_t event_text_size,
                                    uint32_t event_value);
  void (*OnRespondingStarted)(ConversationStateListenerCStruct* self,
                              int32_t is_error_response);
  void (*OnRespondingFinished)(ConversationStateListenerCStruct* self);
};

/* The device's state (view). */
struct DeviceStateListenerCStruct {
  CStructHeader header;
  void (*destroy)(DeviceStateListenerCStruct* self);
  void (*OnStartFinished)(DeviceStateListenerCStruct* self);
  void (*OnSignedInStateChanged)(DeviceStateListenerCStruct* self, int32_t signed_in);
  void (*OnAlarmStartedRinging)(DeviceStateListenerCStruct* self);
  void (*OnAlarmStoppedRinging)(DeviceStateListenerCStruct* self);
  void (*OnTimerStartedRinging)(DeviceStateListenerCStruct* self);
  void (*OnTimerStoppedRinging)(DeviceStateListenerCStruct* self);
  void (*OnNotificationSet)(DeviceStateListenerCStruct* self);
  void (*OnNotificationsCleared)(DeviceStateListenerCStruct* self);
  void (*OnHoldStarted)(DeviceStateListenerCStruct* self);
  void (*OnHoldEnded)(DeviceStateListenerCStruct* self);
  void (*OnTtsActivityStarted)(DeviceStateListenerCStruct* self);
  void (*OnTtsActivityFinished)(DeviceStateListenerCStruct* self);
  void (*OnMicMutedChange)(DeviceStateListenerCStruct* self, int32_t muted);
  void (*OnStopTopInteractionRequested)(DeviceStateListenerCStruct* self);
};

/* A handler of device actions (owning: destroy deletes the handler). */
struct DeviceActionHandlerCStruct {
  CStructHeader header;
  void (*destroy)(DeviceActionHandlerCStruct* self);
  void (*GetHandlerContext)(DeviceActionHandlerCStruct* self, StringSink sink,
                            void* user_data);
  void (*HandleDeviceAction)(DeviceActionHandlerCStruct* self, const char* payload,
                             size_t payload_size);
};

/* Media controls (lent, no destroy: they live as long as the manager struct that
 * handed them out). Listeners cannot be removed; each stays until the manager struct
 * is destroyed. SetExternalPlaybackState takes over the status struct and destroys
 * it. */
struct MediaManagerCStruct {
  CStructHeader header;
  void (*AddListener)(MediaManagerCStruct* self, PlaybackStateListenerCStruct* listener);
  void (*Next)(MediaManagerCStruct* self);
  void (*Previous)(MediaManagerCStruct* self);
  void (*Resume)(MediaManagerCStruct* self);
  void (*Pause)(MediaManagerCStruct* self);
  void (*PlayPause)(MediaManagerCStruct* self);
  void (*StopAndClearPlaylist)(MediaManagerCStruct* self);
  void (*SetExternalPlaybackState)(MediaManagerCStruct* self, MediaStatusCStruct* status);
};

/* A listener of playback state (view). OnPlaybackStateChanged takes over the status
 * struct and destroys it. */
struct PlaybackStateListenerCStruct {
  CStructHeader header;
  void (*destroy)(PlaybackStateListenerCStruct* self);
  void (*OnPlaybackStateChanged)(PlaybackStateListenerCStruct* self,
                                 MediaStatusCStruct* status);
};

/* ---- Entry point and manager ---------------------------------------------------- */

typedef struct EntrypointCStruct EntrypointCStruct;
typedef struct VocariManagerCStruct VocariManagerCStruct;
typedef struct VocariManagerDebugHooksCStruct VocariManagerDebugHooksCStruct;
typedef struct UriRequestCStruct UriRequestCStruct;

/*
 * The library's entry point (owning). CreateVocariManager takes the user
 * configuration JSON and a platform struct, which it takes over (NULL: the platform
 * is built from platform modules); it returns an owning manager struct, or NULL when
 * no manager was created. GetVocariManagerInternal returns the raw address of the
 * manager's internal interface, usable only by code of the same library build.
 */
struct EntrypointCStruct {
  CStructHeader header;
  void (*destroy)(EntrypointCStruct* self);
  VocariManagerCStruct* (*CreateVocariManager)(EntrypointCStruct* self, const char* config,
                                               size_t config_size,
                                               PlatformApiCStruct* platform);
  PlatformEntrypointCStruct* (*CreatePlatformModuleLoader)(EntrypointCStruct* self);
  void* (*GetVocariManagerInternal)(EntrypointCStruct* self, VocariManagerCStruct* manager);
};

/* The library's exported factory: a new entry point carrying |context|. */
EntrypointCStruct* NewLibvocariEntrypoint(void* context);
typedef EntrypointCStruct* (*NewLibvocariEntrypointFunction)(void* context);

/*
 * A manager (owning: destroy shuts it down). Registered listener structs stay with
 * it until destroy, which destroys them; a device-action handler struct passes to
 * the manager. Start's done and PlayAudioWithFocus's done are single-shot (no values,
 * CallbackRunNoValues; one bool, CallbackRunInt). The debug hooks and the media
 * manager are lent and cached: the same pointer on every call, valid until destroy;
 * GetMediaManager returns NULL while the manager has none, and asks again next time.
 * Slots 4 to 5 and 16 to 19 are not in the order of the C++ interface.
 */
struct VocariManagerCStruct {
  CStructHeader header;
  void (*destroy)(VocariManagerCStruct* self);
  void (*Start)(VocariManagerCStruct* self);
  void (*StartWithDone)(VocariManagerCStruct* self, CallbackCStruct* done);
  void (*RegisterDeviceActionHandler)(VocariManagerCStruct* self,
                                      DeviceActionHandlerCStruct* handler);
  void (*AddDeviceStateListener)(VocariManagerCStruct* self,
                                 DeviceStateListenerCStruct* listener);
  void (*AddConversationStateListener)(VocariManagerCStruct* self,
                                       ConversationStateListenerCStruct* listener);
  void (*EnableListening)(VocariManagerCStruct* self, int32_t enabled);
  void (*PlayAudioWithFocus)(VocariManagerCStruct* self, int32_t resource_id, int32_t focus,
                             CallbackCStruct* done);
  void (*StartVocariInteraction)(VocariManagerCStruct* self);
  void (*StopVocariInteraction)(VocariManagerCStruct* self);
  void (*StopTopInteraction)(VocariManagerCStruct* self);
  void (*StopAllInteractions)(VocariManagerCStruct* self);
  void (*StartPresetUpdateInteraction)(VocariManagerCStruct* self, const char* preset,
                                       size_t preset_size);
  void (*StartPresetExecuteInteraction)(VocariManagerCStruct* self, const char* preset,
                                        size_t preset_size);
  void (*StartPresetRemoveInteraction)(VocariManagerCStruct* self, const char* preset,
                                       size_t preset_size);
  void (*GetDeviceId)(VocariManagerCStruct* self, StringSink sink, void* user_data);
  /* (user id, access token) pairs. */
  void (*SetAuthTokens)(VocariManagerCStruct* self, size_t count, StringPairSource source,
                        void* user_data);
  void (*ResetAllDataAndShutdown)(VocariManagerCStruct* self);
  void (*StopAllTts)(VocariManagerCStruct* self);
  VocariManagerDebugHooksCStruct* (*GetDebugHooks)(VocariManagerCStruct* self);
  MediaManagerCStruct* (*GetMediaManager)(VocariManagerCStruct* self);
};

/* The form of a URI handler's run: one request struct, which the handler owns. */
typedef void (*CallbackRunUriRequest)(CallbackCStruct* self, UriRequestCStruct* request);

/* Debug hooks (lent). RegisterUriPath's handler is repeating (CallbackRunUriRequest). */
struct VocariManagerDebugHooksCStruct {
  CStructHeader header;
  void (*RegisterUriPath)(VocariManagerDebugHooksCStruct* self, const char* path,
                          size_t path_size, CallbackCStruct* handler, const int32_t* values,
                          size_t value_count);
  void (*SetDebugVariable)(VocariManagerDebugHooksCStruct* self, const char* name,
                           size_t name_size, const char* value, size_t value_size);
};

/*
 * A request of the debug facility for a registered path (owning). The getters with
 * a bool result call the sink once, also when they return 0 (then with no bytes).
 */
struct UriRequestCStruct {
  CStructHeader header;
  void (*destroy)(UriRequestCStruct* self);
  int32_t (*GetMethod)(UriRequestCStruct* self);
  void (*GetPath)(UriRequestCStruct* self, StringSink sink, void* user_data);
  void (*GetBody)(UriRequestCStruct* self, StringSink sink, void* user_data);
  int32_t (*HasQueryParameter)(UriRequestCStruct* self, const char* name, size_t name_size);
  int32_t (*GetQueryParameter)(UriRequestCStruct* self, const char* name, size_t name_size,
                               StringSink sink, void* user_data);
  int32_t (*HasHeader)(UriRequestCStruct* self, const char* name, size_t name_size);
  int32_t (*GetHeader)(UriRequestCStruct* self, const char* name, size_t name_size,
                       StringSink sink, void* user_data);
  void (*SetContentType)(UriRequestCStruct* self, const char* type, size_t type_size);
  void (*SetResponseBody)(UriRequestCStruct* self, const char* body, size_t body_size);
  void (*SetStatusCode)(UriRequestCStruct* self, int32_t code);
  void (*AddResponseHeader)(UriRequestCStruct* self, const char* line, size_t line_size);
  void (*AppendResponseBody)(UriRequestCStruct* self, const char* text, size_t text_size);
  int32_t (*SendResponse)(UriRequestCStruct* self);
};

/* ---- Layout checks -------------------------------------------------------------- */

#ifdef __cplusplus
#define VOCARI_CSTRUCT_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define VOCARI_CSTRUCT_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* Byte offset of function slot n (0 is the first slot after the header). */
#define VOCARI_CSTRUCT_SLOT(n) (8 + (2 + (n)) * sizeof(void*))
#define VOCARI_CSTRUCT_CHECK_SLOT(type, member, n)            \
  VOCARI_CSTRUCT_STATIC_ASSERT(offsetof(type, member) == VOCARI_CSTRUCT_SLOT(n), \
                               #type "." #member " is not in slot " #n)

VOCARI_CSTRUCT_STATIC_ASSERT(offsetof(CStructHeader, tag) == 0, "tag");
VOCARI_CSTRUCT_STATIC_ASSERT(offsetof(CStructHeader, reserved) == 4, "reserved");
VOCARI_CSTRUCT_STATIC_ASSERT(offsetof(CStructHeader, context) == 8, "context");
VOCARI_CSTRUCT_STATIC_ASSERT(offsetof(CStructHeader, peer) == 8 + sizeof(void*), "peer");
VOCARI_CSTRUCT_STATIC_ASSERT(sizeof(CStructHeader) == 8 + 2 * sizeof(void*), "header size");

VOCARI_CSTRUCT_CHECK_SLOT(CallbackCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(CallbackCStruct, run, 1);
VOCARI_CSTRUCT_CHECK_SLOT(CallbackCStruct, data, 2);
VOCARI_CSTRUCT_CHECK_SLOT(CallbackCStruct, run_fn, 3);
VOCARI_CSTRUCT_CHECK_SLOT(CallbackCStruct, free_fn, 4);

VOCARI_CSTRUCT_CHECK_SLOT(PlatformEntrypointCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformEntrypointCStruct, CreateAuthProvider, 1);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformEntrypointCStruct, CreateAudioInputProvider, 2);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformEntrypointCStruct, CreateAudioOutputProvider, 3);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformEntrypointCStruct, CreateFileProvider, 4);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformEntrypointCStruct, CreateNetworkProvider, 5);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformEntrypointCStruct, CreateSystemProvider, 6);

VOCARI_CSTRUCT_CHECK_SLOT(PlatformApiCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformApiCStruct, GetAudioInputProvider, 1);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformApiCStruct, GetAudioOutputProvider, 2);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformApiCStruct, GetAuthProvider, 3);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformApiCStruct, GetFileProvider, 4);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformApiCStruct, GetNetworkProvider, 5);
VOCARI_CSTRUCT_CHECK_SLOT(PlatformApiCStruct, GetSystemProvider, 6);

VOCARI_CSTRUCT_CHECK_SLOT(AudioInputProviderCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(AudioInputProviderCStruct, GetAudioInput, 1);
VOCARI_CSTRUCT_CHECK_SLOT(AudioInputProviderCStruct, GetCurrentTimeUs, 2);

VOCARI_CSTRUCT_CHECK_SLOT(AudioInputCStruct, GetFormat, 0);
VOCARI_CSTRUCT_CHECK_SLOT(AudioInputCStruct, AddObserver, 1);
VOCARI_CSTRUCT_CHECK_SLOT(AudioInputCStruct, RemoveObserver, 2);

VOCARI_CSTRUCT_CHECK_SLOT(AudioInputObserverCStruct, OnAudioData, 0);
VOCARI_CSTRUCT_CHECK_SLOT(AudioInputObserverCStruct, OnError, 1);
VOCARI_CSTRUCT_CHECK_SLOT(AudioInputObserverCStruct, OnStopped, 2);

VOCARI_CSTRUCT_CHECK_SLOT(AudioInputBufferCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(AudioInputBufferCStruct, GetFormat, 1);
VOCARI_CSTRUCT_CHECK_SLOT(AudioInputBufferCStruct, GetData, 2);
VOCARI_CSTRUCT_CHECK_SLOT(AudioInputBufferCStruct, GetWritableData, 3);
VOCARI_CSTRUCT_CHECK_SLOT(AudioInputBufferCStruct, GetFrameCount, 4);

VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputProviderCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputProviderCStruct, CreateAudioOutput, 1);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputProviderCStruct, GetSupportedStreamFormats, 2);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputProviderCStruct, GetLoopbackInput, 3);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputProviderCStruct, ReservedQuery, 4);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputProviderCStruct, GetVolumeControl, 5);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputProviderCStruct, RegisterAudioEmittingStateCallback, 6);

VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputCStruct, GetType, 1);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputCStruct, Start, 2);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputCStruct, Stop, 3);

VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputDelegateCStruct, FillBuffer, 0);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputDelegateCStruct, OnEndOfStream, 1);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputDelegateCStruct, OnError, 2);
VOCARI_CSTRUCT_CHECK_SLOT(AudioOutputDelegateCStruct, OnStopped, 3);

VOCARI_CSTRUCT_CHECK_SLOT(VolumeControlCStruct, SetAudioFocus, 0);
VOCARI_CSTRUCT_CHECK_SLOT(VolumeControlCStruct, GetSystemVolume, 1);
VOCARI_CSTRUCT_CHECK_SLOT(VolumeControlCStruct, SetSystemVolume, 2);
VOCARI_CSTRUCT_CHECK_SLOT(VolumeControlCStruct, GetAlarmVolume, 3);
VOCARI_CSTRUCT_CHECK_SLOT(VolumeControlCStruct, SetAlarmVolume, 4);
VOCARI_CSTRUCT_CHECK_SLOT(VolumeControlCStruct, IsSystemMuted, 5);
VOCARI_CSTRUCT_CHECK_SLOT(VolumeControlCStruct, SetSystemMuted, 6);

VOCARI_CSTRUCT_CHECK_SLOT(AuthProviderCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(AuthProviderCStruct, GetClientId, 1);
VOCARI_CSTRUCT_CHECK_SLOT(AuthProviderCStruct, GetClientCertificateChain, 2);
VOCARI_CSTRUCT_CHECK_SLOT(AuthProviderCStruct, GetLeafCertificateThumbprint, 3);
VOCARI_CSTRUCT_CHECK_SLOT(AuthProviderCStruct, CreateCredentialAttestationJwt, 4);
VOCARI_CSTRUCT_CHECK_SLOT(AuthProviderCStruct, CreateCredentialAssertionJwt, 5);
VOCARI_CSTRUCT_CHECK_SLOT(AuthProviderCStruct, CreateDeviceAttestationJwt, 6);
VOCARI_CSTRUCT_CHECK_SLOT(AuthProviderCStruct, RemoveCredentialKey, 7);
VOCARI_CSTRUCT_CHECK_SLOT(AuthProviderCStruct, RemoveAllCredentialKeys, 8);

VOCARI_CSTRUCT_CHECK_SLOT(FileProviderCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(FileProviderCStruct, ReadFile, 1);
VOCARI_CSTRUCT_CHECK_SLOT(FileProviderCStruct, WriteFile, 2);
VOCARI_CSTRUCT_CHECK_SLOT(FileProviderCStruct, ReadSecureFile, 3);
VOCARI_CSTRUCT_CHECK_SLOT(FileProviderCStruct, WriteSecureFile, 4);
VOCARI_CSTRUCT_CHECK_SLOT(FileProviderCStruct, GetResource, 5);
VOCARI_CSTRUCT_CHECK_SLOT(FileProviderCStruct, DeleteAllData, 6);

VOCARI_CSTRUCT_CHECK_SLOT(NetworkProviderCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(NetworkProviderCStruct, GetConnectivityState, 1);
VOCARI_CSTRUCT_CHECK_SLOT(NetworkProviderCStruct, GetMdnsResponder, 2);

VOCARI_CSTRUCT_CHECK_SLOT(MdnsResponderCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(MdnsResponderCStruct, AddService, 1);
VOCARI_CSTRUCT_CHECK_SLOT(MdnsResponderCStruct, RemoveService, 2);
VOCARI_CSTRUCT_CHECK_SLOT(MdnsResponderCStruct, UpdateTxtRecord, 3);

VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderCStruct, IsMicMuted, 1);
VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderCStruct, RegisterMicStateObserver, 2);
VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderCStruct, GetPowerDelegate, 3);
VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderCStruct, GetBatteryState, 4);
VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderCStruct, SetTimeZoneAndLocale, 5);
VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderCStruct, ProcessAuthData, 6);

VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderChildCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderChildCStruct, ScheduleWakeUp, 1);
VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderChildCStruct, UnusedOperation1, 2);
VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderChildCStruct, AcquirePowerLock, 3);
VOCARI_CSTRUCT_CHECK_SLOT(SystemProviderChildCStruct, ReleasePowerLock, 4);

VOCARI_CSTRUCT_CHECK_SLOT(MediaStatusCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(MediaStatusCStruct, GetMetadata, 4);
VOCARI_CSTRUCT_CHECK_SLOT(MediaMetadataCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(MediaMetadataCStruct, GetDurationMs, 5);

VOCARI_CSTRUCT_CHECK_SLOT(ConversationStateListenerCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(ConversationStateListenerCStruct, OnRecognitionStateChanged, 3);
VOCARI_CSTRUCT_CHECK_SLOT(ConversationStateListenerCStruct, OnRespondingFinished, 5);
VOCARI_CSTRUCT_CHECK_SLOT(DeviceStateListenerCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(DeviceStateListenerCStruct, OnMicMutedChange, 13);
VOCARI_CSTRUCT_CHECK_SLOT(DeviceStateListenerCStruct, OnStopTopInteractionRequested, 14);
VOCARI_CSTRUCT_CHECK_SLOT(DeviceActionHandlerCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(DeviceActionHandlerCStruct, HandleDeviceAction, 2);
VOCARI_CSTRUCT_CHECK_SLOT(MediaManagerCStruct, AddListener, 0);
VOCARI_CSTRUCT_CHECK_SLOT(MediaManagerCStruct, SetExternalPlaybackState, 7);
VOCARI_CSTRUCT_CHECK_SLOT(PlaybackStateListenerCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(PlaybackStateListenerCStruct, OnPlaybackStateChanged, 1);

VOCARI_CSTRUCT_CHECK_SLOT(EntrypointCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(EntrypointCStruct, CreateVocariManager, 1);
VOCARI_CSTRUCT_CHECK_SLOT(EntrypointCStruct, CreatePlatformModuleLoader, 2);
VOCARI_CSTRUCT_CHECK_SLOT(EntrypointCStruct, GetVocariManagerInternal, 3);

VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, Start, 1);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, StartWithDone, 2);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, RegisterDeviceActionHandler, 3);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, AddDeviceStateListener, 4);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, AddConversationStateListener, 5);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, EnableListening, 6);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, PlayAudioWithFocus, 7);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, StartPresetRemoveInteraction, 14);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, GetDeviceId, 15);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, SetAuthTokens, 16);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, ResetAllDataAndShutdown, 17);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, StopAllTts, 18);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, GetDebugHooks, 19);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerCStruct, GetMediaManager, 20);

VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerDebugHooksCStruct, RegisterUriPath, 0);
VOCARI_CSTRUCT_CHECK_SLOT(VocariManagerDebugHooksCStruct, SetDebugVariable, 1);

VOCARI_CSTRUCT_CHECK_SLOT(UriRequestCStruct, destroy, 0);
VOCARI_CSTRUCT_CHECK_SLOT(UriRequestCStruct, GetMethod, 1);
VOCARI_CSTRUCT_CHECK_SLOT(UriRequestCStruct, SetStatusCode, 10);
VOCARI_CSTRUCT_CHECK_SLOT(UriRequestCStruct, SendResponse, 13);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CONTRIB_INTERNAL_KILN_CSTRUCTS_H_ */
