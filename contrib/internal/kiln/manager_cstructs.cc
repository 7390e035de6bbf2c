/*
 * Carries the client interfaces over a C boundary in both directions. The Make...CStruct functions
 * put a C++ object behind a struct of function pointers, and each entry finds that object through
 * Self; the wrapper classes implement the same C++ interfaces on top of a received struct. A call
 * therefore runs from a wrapper method through a struct entry to the real object, with strings,
 * flags, callbacks and records converted on each side. Structs with a destroy entry belong to
 * whoever receives them, while the debug hooks and media manager structs are lent and freed with
 * their manager. Listener lists and cached structs sit behind a mutex, and the manager's teardown
 * follows a fixed order.
 */
#include "contrib/internal/kiln/manager_cstructs.h"

#include <type_traits>

#include "contrib/internal/kiln/cstruct_convention.h"
#include "contrib/internal/kiln/platform_cstructs.h"

namespace vocari {
namespace cstruct_internal {

// A URI handler crosses as a repeating callback run with one request struct; each
// side turns the request into its own form, and the handler owns it.
template <>
struct CallbackForm<vocari_client::UriRequest*> {
  // The handler gets a raw pointer and must delete it. Deleting the wrapper calls the struct's
  // destroy, and that in turn deletes the sender's request, so one delete here releases both
  // sides. A null struct reaches the handler as a null request.
  template <CallbackKind kKind>
  static void Run(CallbackCStruct* self, UriRequestCStruct* request) {
    RunPrivate<kKind, vocari_client::UriRequest*>(
        self, request ? new UriRequestWrapper(request) : nullptr);
  }
  // The opposite direction of Run: |data| is the callback struct itself, and the C++ request is
  // moved into a struct that the callee then owns. Nothing here may touch |request| after
  // MakeUriRequestCStruct has taken it.
  static void Forward(void* data, vocari_client::UriRequest* request) {
    auto* self = static_cast<CallbackCStruct*>(data);
    // The new struct takes its context from the callback's header, because a plain request pointer
    // carries none.
    UriRequestCStruct* c =
        request ? MakeUriRequestCStruct(std::unique_ptr<vocari_client::UriRequest>(request),
                                        ContextFromReserved(self->header))
                : nullptr;
    // The cast selects the signature that takes a request struct, which has to agree with the
    // shape of Run above; calling a function through a different pointer type is undefined
    // behaviour.
    reinterpret_cast<CallbackRunUriRequest>(self->run)(self, c);
  }
};

}  // namespace cstruct_internal

namespace {

using vocari_client::ConversationStateListener;
using vocari_client::DeviceActionHandler;
using vocari_client::DeviceStateListener;
using vocari_client::LibvocariEntrypoint;
using vocari_client::MediaManager;
using vocari_client::PlaybackStateListener;
using vocari_client::UriRequest;
using vocari_client::VocariManager;
using vocari_client::VocariManagerDebugHooks;

// The private part of every exported struct follows the public struct, which comes
// first, so the pointer handed out is also the pointer to the whole.
template <typename Exported, typename C>
Exported* Self(C* c) {
  // Standard layout is what makes a pointer to the object and a pointer to its first member
  // interchangeable. A virtual method or a base class with data of its own in a private part would
  // break that and stop the build here.
  static_assert(std::is_standard_layout<Exported>::value, "first member must be the struct");
  // Here |c| means the member, not the parameter, so each private part must name its public struct
  // |c| and keep it first.
  static_assert(offsetof(Exported, c) == 0, "the struct must come first");
  // Nothing is checked at run time: |c| must come from the matching Make function in this code. A
  // struct received from the other side has a different private part, or none, behind the same
  // public type.
  return reinterpret_cast<Exported*>(c);
}

// Allocates a private part whose release is left to the struct's destroy entry or to a Free
// function.
template <typename Exported>
Exported* NewExported(void* context) {
  // The empty braces value-initialise the whole object, so private pointers that a Make function
  // doesn't set start as null. GetDebugHooks and GetMediaManager rely on that for their first
  // call.
  auto* exported = new Exported{};
  InitCStructHeader(&exported->c.header, context);
  return exported;
}

// Used by the wrappers, which hold structs received from the other side: whatever they send back
// over the boundary is built with the context found in the received struct's header. Entries of
// exported structs read header.context directly instead.
template <typename C>
void* ReservedOf(const C* c) {
  return ContextFromReserved(c->header);
}

// ---- Private parts ------------------------------------------------------------------

struct ExportedEntrypoint {
  EntrypointCStruct c;
  LibvocariEntrypoint* object;  // Owned.
};

// The only private part here that owns other exported structs as well as a C++ object. The
// pointers are raw, so the destroy entry has to release each of them by hand and in the right
// order.
struct ExportedVocariManager {
  VocariManagerCStruct c;
  VocariManager* object;  // Owned.
  // Covers the two listener lists and the two cached structs below. Entries that merely forward a
  // call to |object| don't take it.
  std::mutex* mutex;
  // Guarded by |mutex|.
  std::vector<ConversationStateListenerWrapper*>* conversation_listeners;
  std::vector<DeviceStateListenerWrapper*>* device_listeners;
  VocariManagerDebugHooksCStruct* debug_hooks;  // Cached.
  // Lent to callers, who must not free it; it goes with the manager struct.
  MediaManagerCStruct* media_manager;           // Cached once there is one.
  // Kept only for its lifetime: |object| was given the bare pointer when it was created and may
  // use it until it is deleted.
  PlatformApiWrapper* platform_wrapper;         // Owned; may be null.
};

// |object| is borrowed from the manager, so freeing this part leaves the hooks themselves alone.
struct ExportedDebugHooks {
  VocariManagerDebugHooksCStruct c;
  VocariManagerDebugHooks* object;
};

struct ExportedUriRequest {
  UriRequestCStruct c;
  UriRequest* object;  // Owned.
};

// |object| is borrowed: destroying the struct doesn't delete the listener, which must stay alive
// for as long as the other side may call it.
struct ExportedConversationStateListener {
  ConversationStateListenerCStruct c;
  ConversationStateListener* object;
};

struct ExportedDeviceStateListener {
  DeviceStateListenerCStruct c;
  DeviceStateListener* object;
};

struct ExportedDeviceActionHandler {
  DeviceActionHandlerCStruct c;
  DeviceActionHandler* object;  // Owned.
};

// |object| is borrowed from the manager, but the listener wrappers in |listeners| are owned and
// are deleted by FreeMediaManagerCStruct.
struct ExportedMediaManager {
  MediaManagerCStruct c;
  MediaManager* object;
  std::mutex* mutex;
  std::vector<PlaybackStateListenerWrapper*>* listeners;  // Guarded by |mutex|.
};

struct ExportedPlaybackStateListener {
  PlaybackStateListenerCStruct c;
  PlaybackStateListener* object;
};

// Holding a copy lets the struct outlive the status it was made from, so a receiver may keep it
// until it calls destroy.
struct ExportedMediaStatus {
  MediaStatusCStruct c;
  MediaStatus* status;  // Owned copy.
};

struct ExportedMediaMetadata {
  MediaMetadataCStruct c;
  MediaMetadata* metadata;  // Owned copy.
};

// Doesn't accept null. Callers whose argument may be null test it first, as VocariManagerOfCStruct
// does.
VocariManager* ManagerOf(VocariManagerCStruct* self) {
  return Self<ExportedVocariManager>(self)->object;
}

}  // namespace

// ---- EntrypointCStruct ----------------------------------------------------------------

EntrypointCStruct* MakeEntrypointCStruct(std::unique_ptr<LibvocariEntrypoint> entrypoint,
                                         void* context) {
  // A null object gives a null struct rather than a struct whose entries would dereference null.
  // The other Make functions that take a pointer follow the same rule, so a receiver needs to test
  // only the struct.
  if (!entrypoint) return nullptr;
  auto* e = NewExported<ExportedEntrypoint>(context);
  e->object = entrypoint.release();
  // The entries are lambdas without captures, since only those convert to plain function pointers.
  // Any state they need has to be reached through |self|.
  e->c.destroy = [](EntrypointCStruct* self) {
    auto* exported = Self<ExportedEntrypoint>(self);
    delete exported->object;
    delete exported;
  };
  e->c.CreateVocariManager = [](EntrypointCStruct* self, const char* config,
                                size_t config_size,
                                PlatformApiCStruct* platform) -> VocariManagerCStruct* {
    const std::string config_text = FromCString(config, config_size);
    // Declared before |manager| so that on an early return it is destroyed after it. With no
    // platform struct the entry point is handed a null platform.
    auto wrapper = platform ? std::make_unique<PlatformApiWrapper>(platform) : nullptr;
    std::unique_ptr<VocariManager> manager =
        Self<ExportedEntrypoint>(self)->object->CreateVocariManager(config_text, wrapper.get());
    // Without a manager nothing uses the platform any more: |wrapper| goes now.
    if (!manager) return nullptr;
    // The platform wrapper moves into the manager struct, which deletes it only after the manager.
    // The context is passed on so that structs made later by the manager carry it too.
    return MakeVocariManagerCStruct(std::move(manager), self->header.context, std::move(wrapper));
  };
  e->c.CreatePlatformModuleLoader = [](EntrypointCStruct* self) {
    return MakePlatformEntrypointCStruct(
        Self<ExportedEntrypoint>(self)->object->CreatePlatformModuleLoader(),
        self->header.context);
  };
  // The result crosses as an untyped pointer and is cast back by
  // EntrypointWrapper::GetVocariManagerInternal. |manager| has to be a struct built on this side,
  // because ManagerOf reads its private part; null is passed on as null.
  e->c.GetVocariManagerInternal = [](EntrypointCStruct* self,
                                     VocariManagerCStruct* manager) -> void* {
    VocariManager* object = manager ? ManagerOf(manager) : nullptr;
    return Self<ExportedEntrypoint>(self)->object->GetVocariManagerInternal(object);
  };
  return &e->c;
}

// ---- VocariManagerCStruct -------------------------------------------------------------

VocariManager* VocariManagerOfCStruct(VocariManagerCStruct* manager) {
  // Valid only for a struct that MakeVocariManagerCStruct built in this same code, since it reads
  // the private part behind the struct.
  return manager ? ManagerOf(manager) : nullptr;
}

// Takes over the manager and the platform wrapper, both of which live until the struct's destroy
// entry runs. If |manager| is null the platform wrapper is released on return.
VocariManagerCStruct* MakeVocariManagerCStruct(std::unique_ptr<VocariManager> manager,
                                               void* context,
                                               std::unique_ptr<PlatformApiWrapper> platform_wrapper) {
  if (!manager) return nullptr;
  auto* m = NewExported<ExportedVocariManager>(context);
  m->object = manager.release();
  m->mutex = new std::mutex;
  m->conversation_listeners = new std::vector<ConversationStateListenerWrapper*>;
  m->device_listeners = new std::vector<DeviceStateListenerWrapper*>;
  m->platform_wrapper = platform_wrapper.release();
  VocariManagerCStruct& c = m->c;
  // The order matters. The manager holds bare pointers to the listener wrappers and the platform
  // wrapper, so it has to be gone before any of them is deleted. The mutex is freed without being
  // taken, so no other call on this struct may still be running by then.
  c.destroy = [](VocariManagerCStruct* self) {
    auto* exported = Self<ExportedVocariManager>(self);
    FreeVocariManagerDebugHooksCStruct(exported->debug_hooks);
    exported->debug_hooks = nullptr;
    // The facade's shutdown: no listener is called after it.
    delete exported->object;
    exported->object = nullptr;
    // Comes after the manager because this also deletes the playback listener wrappers, which the
    // media manager may call for as long as it exists.
    FreeMediaManagerCStruct(exported->media_manager);
    exported->media_manager = nullptr;
    // Deleting a wrapper calls the destroy entry of its listener struct, so code of the side that
    // supplied the listener runs here.
    for (ConversationStateListenerWrapper* wrapper : *exported->conversation_listeners)
      delete wrapper;
    for (DeviceStateListenerWrapper* wrapper : *exported->device_listeners) delete wrapper;
    delete exported->conversation_listeners;
    delete exported->device_listeners;
    // The providers of a received platform were in use until the manager was gone.
    delete exported->platform_wrapper;
    delete exported->mutex;
    delete exported;
  };
  c.Start = [](VocariManagerCStruct* self) { ManagerOf(self)->Start(); };
  // C has no overloading, so the two Start methods of the C++ interface need two entry names.
  c.StartWithDone = [](VocariManagerCStruct* self, CallbackCStruct* done) {
    PortableCallback<> callback = WrapCallbackCStruct<>(done);
    ManagerOf(self)->Start(std::move(callback));
    // Not taken: |callback| destroys the struct as it goes.
  };
  // The manager takes ownership of the wrapper, which is why it isn't recorded here as the
  // listener wrappers are. A null struct is passed on as a null handler, not ignored.
  c.RegisterDeviceActionHandler = [](VocariManagerCStruct* self,
                                     DeviceActionHandlerCStruct* handler) {
    ManagerOf(self)->RegisterDeviceActionHandler(
        handler ? new DeviceActionHandlerWrapper(handler) : nullptr);
  };
  // The manager takes listeners as bare pointers and doesn't own them, so the wrapper is recorded
  // here and deleted when the struct is destroyed. There is no entry to remove one. The same
  // struct must not be added twice: each call makes its own wrapper, and each wrapper destroys its
  // struct when it goes.
  c.AddDeviceStateListener = [](VocariManagerCStruct* self,
                                DeviceStateListenerCStruct* listener) {
    if (!listener) return;
    auto* exported = Self<ExportedVocariManager>(self);
    // Held across both the recording and the registration. std::mutex isn't recursive, so nothing
    // that runs inside the manager's add call may come back on the same thread to an entry that
    // takes this lock.
    std::lock_guard<std::mutex> hold(*exported->mutex);
    auto* wrapper = new DeviceStateListenerWrapper(listener);
    exported->device_listeners->push_back(wrapper);
    exported->object->AddDeviceStateListener(wrapper);
  };
  // Same ownership and locking as AddDeviceStateListener, with the other list: the wrapper is
  // recorded before the manager learns of it, and null is ignored.
  c.AddConversationStateListener = [](VocariManagerCStruct* self,
                                      ConversationStateListenerCStruct* listener) {
    if (!listener) return;
    auto* exported = Self<ExportedVocariManager>(self);
    std::lock_guard<std::mutex> hold(*exported->mutex);
    auto* wrapper = new ConversationStateListenerWrapper(listener);
    exported->conversation_listeners->push_back(wrapper);
    exported->object->AddConversationStateListener(wrapper);
  };
  c.EnableListening = [](VocariManagerCStruct* self, int32_t enabled) {
    ManagerOf(self)->EnableListening(FromCBool(enabled));
  };
  // |resource_id| is wider here than in the C++ interface and is cut to 16 bits: 65535 passes
  // unchanged, while 65537 would arrive as 1. VocariManagerWrapper sends a uint16_t, so its values
  // always fit.
  c.PlayAudioWithFocus = [](VocariManagerCStruct* self, int32_t resource_id, int32_t focus,
                            CallbackCStruct* done) {
    PortableCallback<bool> callback = WrapCallbackCStruct<bool>(done);
    ManagerOf(self)->PlayAudioWithFocus(static_cast<uint16_t>(resource_id), focus,
                                        std::move(callback));
  };
  c.StartVocariInteraction = [](VocariManagerCStruct* self) {
    ManagerOf(self)->StartVocariInteraction();
  };
  c.StopVocariInteraction = [](VocariManagerCStruct* self) {
    ManagerOf(self)->StopVocariInteraction();
  };
  c.StopTopInteraction = [](VocariManagerCStruct* self) { ManagerOf(self)->StopTopInteraction(); };
  c.StopAllInteractions = [](VocariManagerCStruct* self) {
    ManagerOf(self)->StopAllInteractions();
  };
  c.StartPresetUpdateInteraction = [](VocariManagerCStruct* self, const char* preset,
                                      size_t preset_size) {
    ManagerOf(self)->StartPresetUpdateInteraction(FromCString(preset, preset_size));
  };
  c.StartPresetExecuteInteraction = [](VocariManagerCStruct* self, const char* preset,
                                       size_t preset_size) {
    ManagerOf(self)->StartPresetExecuteInteraction(FromCString(preset, preset_size));
  };
  c.StartPresetRemoveInteraction = [](VocariManagerCStruct* self, const char* preset,
                                      size_t preset_size) {
    ManagerOf(self)->StartPresetRemoveInteraction(FromCString(preset, preset_size));
  };
  // The text is handed to the caller's sink during the call, so no string memory has to be freed
  // on the other side of the boundary.
  c.GetDeviceId = [](VocariManagerCStruct* self, StringSink sink, void* user_data) {
    SendString(ManagerOf(self)->GetDeviceId(), sink, user_data);
  };
  // The pairs are pulled one source call at a time rather than passed as an array, and the
  // complete list is read before the manager sees it. |user_data| must stay valid until this
  // returns.
  c.SetAuthTokens = [](VocariManagerCStruct* self, size_t count, StringPairSource source,
                       void* user_data) {
    ManagerOf(self)->SetAuthTokens(ReadStringPairs(count, source, user_data));
  };
  c.ResetAllDataAndShutdown = [](VocariManagerCStruct* self) {
    ManagerOf(self)->ResetAllDataAndShutdown();
  };
  c.StopAllTts = [](VocariManagerCStruct* self) { ManagerOf(self)->StopAllTts(); };
  // Repeated calls return the same lent struct. The lock keeps two threads from each building one.
  // A null answer from the manager isn't remembered, so a later call asks again.
  c.GetDebugHooks = [](VocariManagerCStruct* self) {
    auto* exported = Self<ExportedVocariManager>(self);
    std::lock_guard<std::mutex> hold(*exported->mutex);
    if (!exported->debug_hooks) {
      VocariManagerDebugHooks* hooks = exported->object->GetDebugHooks();
      if (hooks) exported->debug_hooks = MakeVocariManagerDebugHooksCStruct(hooks, self->header.context);
    }
    return exported->debug_hooks;
  };
  // Works like GetDebugHooks. Callers get null until the manager has a media manager and can
  // simply ask again later; after the first success the pointer stays the same until destroy.
  c.GetMediaManager = [](VocariManagerCStruct* self) {
    auto* exported = Self<ExportedVocariManager>(self);
    std::lock_guard<std::mutex> hold(*exported->mutex);
    // Only a built struct is kept: before the start-up there is none yet.
    if (!exported->media_manager) {
      MediaManager* media_manager = exported->object->GetMediaManager();
      if (media_manager)
        exported->media_manager = MakeMediaManagerCStruct(media_manager, self->header.context);
    }
    return exported->media_manager;
  };
  return &m->c;
}

// ---- VocariManagerDebugHooksCStruct ---------------------------------------------------

VocariManagerDebugHooksCStruct* MakeVocariManagerDebugHooksCStruct(VocariManagerDebugHooks* hooks,
                                                                   void* context) {
  // The struct gets no destroy entry, because its holder only borrows it;
  // FreeVocariManagerDebugHooksCStruct releases it for the manager struct.
  if (!hooks) return nullptr;
  auto* h = NewExported<ExportedDebugHooks>(context);
  h->object = hooks;
  h->c.RegisterUriPath = [](VocariManagerDebugHooksCStruct* self, const char* path,
                            size_t path_size, CallbackCStruct* handler, const int32_t* values,
                            size_t value_count) {
    // The callback takes over the handler struct, and it can run many times: the CallbackForm at
    // the top turns the struct of each request into a UriRequest for it.
    PortableCallback<UriRequest*> callback = WrapCallbackCStruct<UriRequest*>(handler);
    Self<ExportedDebugHooks>(self)->object->RegisterUriPath(
        FromCString(path, path_size), std::move(callback), FromCInt32List(values, value_count));
  };
  h->c.SetDebugVariable = [](VocariManagerDebugHooksCStruct* self, const char* name,
                             size_t name_size, const char* value, size_t value_size) {
    Self<ExportedDebugHooks>(self)->object->SetDebugVariable(FromCString(name, name_size),
                                                             FromCString(value, value_size));
  };
  return &h->c;
}

// Frees the struct but not the hooks behind it, which belong to the manager. Null is fine, which
// lets the manager's destroy call this even if the hooks were never asked for.
void FreeVocariManagerDebugHooksCStruct(VocariManagerDebugHooksCStruct* hooks) {
  if (hooks) delete Self<ExportedDebugHooks>(hooks);
}

// ---- UriRequestCStruct ----------------------------------------------------------------

UriRequestCStruct* MakeUriRequestCStruct(std::unique_ptr<UriRequest> request, void* context) {
  if (!request) return nullptr;
  auto* r = NewExported<ExportedUriRequest>(context);
  r->object = request.release();
  UriRequestCStruct& c = r->c;
  // Static storage is needed because the entries below can't capture anything: a static variable
  // can be named inside a capture-free lambda, while calling an ordinary local one would need a
  // capture.
  static constexpr auto object = [](UriRequestCStruct* self) {
    return Self<ExportedUriRequest>(self)->object;
  };
  // The request has to be deleted first, since the pointer to it is stored in the private part
  // that the second delete frees.
  c.destroy = [](UriRequestCStruct* self) {
    delete object(self);
    delete Self<ExportedUriRequest>(self);
  };
  c.GetMethod = [](UriRequestCStruct* self) { return object(self)->GetMethod(); };
  c.GetPath = [](UriRequestCStruct* self, StringSink sink, void* user_data) {
    SendString(object(self)->GetPath(), sink, user_data);
  };
  c.GetBody = [](UriRequestCStruct* self, StringSink sink, void* user_data) {
    SendString(object(self)->GetBody(), sink, user_data);
  };
  c.HasQueryParameter = [](UriRequestCStruct* self, const char* name, size_t name_size) {
    return ToCBool(object(self)->HasQueryParameter(FromCString(name, name_size)));
  };
  // The sink is called even when the parameter is missing, then with an empty string. Only the
  // return value tells a missing parameter from one that is present but empty, so callers must
  // check it.
  c.GetQueryParameter = [](UriRequestCStruct* self, const char* name, size_t name_size,
                           StringSink sink, void* user_data) {
    std::string value;
    const bool found = object(self)->GetQueryParameter(FromCString(name, name_size), &value);
    SendString(found ? value : std::string(), sink, user_data);
    return ToCBool(found);
  };
  c.HasHeader = [](UriRequestCStruct* self, const char* name, size_t name_size) {
    return ToCBool(object(self)->HasHeader(FromCString(name, name_size)));
  };
  // Same contract as GetQueryParameter: the sink gets an empty string for a missing header, and
  // the result says whether it was found.
  c.GetHeader = [](UriRequestCStruct* self, const char* name, size_t name_size, StringSink sink,
                   void* user_data) {
    std::string value;
    const bool found = object(self)->GetHeader(FromCString(name, name_size), &value);
    SendString(found ? value : std::string(), sink, user_data);
    return ToCBool(found);
  };
  c.SetContentType = [](UriRequestCStruct* self, const char* type, size_t type_size) {
    object(self)->SetContentType(FromCString(type, type_size));
  };
  c.SetResponseBody = [](UriRequestCStruct* self, const char* body, size_t body_size) {
    object(self)->SetResponseBody(FromCString(body, body_size));
  };
  c.SetStatusCode = [](UriRequestCStruct* self, int32_t code) { object(self)->SetStatusCode(code); };
  c.AddResponseHeader = [](UriRequestCStruct* self, const char* line, size_t line_size) {
    object(self)->AddResponseHeader(FromCString(line, line_size));
  };
  c.AppendResponseBody = [](UriRequestCStruct* self, const char* text, size_t text_size) {
    object(self)->AppendResponseBody(FromCString(text, text_size));
  };
  // Doesn't end the request's life: the struct stays valid until its destroy entry is called,
  // whatever the result.
  c.SendResponse = [](UriRequestCStruct* self) { return ToCBool(object(self)->SendResponse()); };
  return &r->c;
}

// ---- Listener structs -----------------------------------------------------------------

ConversationStateListenerCStruct* MakeConversationStateListenerCStruct(
    ConversationStateListener* listener, void* context) {
  // A wrapper may be given a null listener; the null struct made here is then ignored by the add
  // entry on the other side.
  if (!listener) return nullptr;
  auto* l = NewExported<ExportedConversationStateListener>(context);
  l->object = listener;
  ConversationStateListenerCStruct& c = l->c;
  static constexpr auto object = [](ConversationStateListenerCStruct* self) {
    return Self<ExportedConversationStateListener>(self)->object;
  };
  // Frees only the struct. The listener itself belongs to whoever registered it and is left alone.
  c.destroy = [](ConversationStateListenerCStruct* self) {
    delete Self<ExportedConversationStateListener>(self);
  };
  c.OnConversationTurnStarted = [](ConversationStateListenerCStruct* self, int32_t spoken) {
    object(self)->OnConversationTurnStarted(FromCBool(spoken));
  };
  c.OnConversationTurnFinished = [](ConversationStateListenerCStruct* self,
                                    int32_t resolution) {
    object(self)->OnConversationTurnFinished(resolution);
  };
  // The record can't cross as a C++ object, so its fields come as separate arguments and are put
  // together again here. The result is a local, so a listener that wants to keep it has to copy
  // it.
  c.OnRecognitionStateChanged =
      [](ConversationStateListenerCStruct* self, int32_t state, const char* text,
         size_t text_size, const char* stable_text, size_t stable_text_size,
         const char* unstable_text, size_t unstable_text_size, const char* event_text,
         size_t event_text_size, uint32_t event_value) {
        RecognitionResult result;
        result.text = FromCString(text, text_size);
        result.stable_text = FromCString(stable_text, stable_text_size);
        result.unstable_text = FromCString(unstable_text, unstable_text_size);
        result.event_text = FromCString(event_text, event_text_size);
        // The value travels as an unsigned fixed-point number and becomes a fraction again here;
        // FractionToFixedPoint in ConversationStateListenerWrapper does the opposite step. Both
        // ends have to use the same scale.
        result.event_value = FixedPointToFraction(event_value);
        object(self)->OnRecognitionStateChanged(state, result);
      };
  c.OnRespondingStarted = [](ConversationStateListenerCStruct* self, int32_t is_error) {
    object(self)->OnRespondingStarted(FromCBool(is_error));
  };
  c.OnRespondingFinished = [](ConversationStateListenerCStruct* self) {
    object(self)->OnRespondingFinished();
  };
  return &l->c;
}

// Built like the conversation listener struct: the listener is borrowed, and destroy frees the
// struct alone. The events carry no data except the signed-in and muted flags, which cross as
// int32_t.
DeviceStateListenerCStruct* MakeDeviceStateListenerCStruct(DeviceStateListener* listener,
                                                           void* context) {
  if (!listener) return nullptr;
  auto* l = NewExported<ExportedDeviceStateListener>(context);
  l->object = listener;
  DeviceStateListenerCStruct& c = l->c;
  static constexpr auto object = [](DeviceStateListenerCStruct* self) {
    return Self<ExportedDeviceStateListener>(self)->object;
  };
  c.destroy = [](DeviceStateListenerCStruct* self) {
    delete Self<ExportedDeviceStateListener>(self);
  };
  c.OnStartFinished = [](DeviceStateListenerCStruct* self) { object(self)->OnStartFinished(); };
  c.OnSignedInStateChanged = [](DeviceStateListenerCStruct* self, int32_t signed_in) {
    object(self)->OnSignedInStateChanged(FromCBool(signed_in));
  };
  c.OnAlarmStartedRinging = [](DeviceStateListenerCStruct* self) {
    object(self)->OnAlarmStartedRinging();
  };
  c.OnAlarmStoppedRinging = [](DeviceStateListenerCStruct* self) {
    object(self)->OnAlarmStoppedRinging();
  };
  c.OnTimerStartedRinging = [](DeviceStateListenerCStruct* self) {
    object(self)->OnTimerStartedRinging();
  };
  c.OnTimerStoppedRinging = [](DeviceStateListenerCStruct* self) {
    object(self)->OnTimerStoppedRinging();
  };
  c.OnNotificationSet = [](DeviceStateListenerCStruct* self) { object(self)->OnNotificationSet(); };
  c.OnNotificationsCleared = [](DeviceStateListenerCStruct* self) {
    object(self)->OnNotificationsCleared();
  };
  c.OnHoldStarted = [](DeviceStateListenerCStruct* self) { object(self)->OnHoldStarted(); };
  c.OnHoldEnded = [](DeviceStateListenerCStruct* self) { object(self)->OnHoldEnded(); };
  c.OnTtsActivityStarted = [](DeviceStateListenerCStruct* self) {
    object(self)->OnTtsActivityStarted();
  };
  c.OnTtsActivityFinished = [](DeviceStateListenerCStruct* self) {
    object(self)->OnTtsActivityFinished();
  };
  c.OnMicMutedChange = [](DeviceStateListenerCStruct* self, int32_t muted) {
    object(self)->OnMicMutedChange(FromCBool(muted));
  };
  c.OnStopTopInteractionRequested = [](DeviceStateListenerCStruct* self) {
    object(self)->OnStopTopInteractionRequested();
  };
  return &l->c;
}

PlaybackStateListenerCStruct* MakePlaybackStateListenerCStruct(PlaybackStateListener* listener,
                                                               void* context) {
  if (!listener) return nullptr;
  auto* l = NewExported<ExportedPlaybackStateListener>(context);
  l->object = listener;
  l->c.destroy = [](PlaybackStateListenerCStruct* self) {
    delete Self<ExportedPlaybackStateListener>(self);
  };
  // The receiver owns |status|. It is first read into a plain record, so the listener sees no C
  // struct, and it is destroyed once the listener returns. A null status still notifies the
  // listener, with a default record.
  l->c.OnPlaybackStateChanged = [](PlaybackStateListenerCStruct* self,
                                   MediaStatusCStruct* status) {
    const MediaStatus record = ReadMediaStatusCStruct(status);
    Self<ExportedPlaybackStateListener>(self)->object->OnPlaybackStateChanged(record);
    if (status) status->destroy(status);
  };
  return &l->c;
}

// Unlike the listener structs, this one owns its object: the handler is deleted by the struct's
// destroy entry, which DeviceActionHandlerWrapper calls from its destructor.
DeviceActionHandlerCStruct* MakeDeviceActionHandlerCStruct(
    std::unique_ptr<DeviceActionHandler> handler, void* context) {
  if (!handler) return nullptr;
  auto* h = NewExported<ExportedDeviceActionHandler>(context);
  h->object = handler.release();
  h->c.destroy = [](DeviceActionHandlerCStruct* self) {
    auto* exported = Self<ExportedDeviceActionHandler>(self);
    delete exported->object;
    delete exported;
  };
  h->c.GetHandlerContext = [](DeviceActionHandlerCStruct* self, StringSink sink,
                              void* user_data) {
    SendString(Self<ExportedDeviceActionHandler>(self)->object->GetHandlerContext(), sink,
               user_data);
  };
  h->c.HandleDeviceAction = [](DeviceActionHandlerCStruct* self, const char* payload,
                               size_t payload_size) {
    Self<ExportedDeviceActionHandler>(self)->object->HandleDeviceAction(
        FromCString(payload, payload_size));
  };
  return &h->c;
}

// ---- MediaManagerCStruct --------------------------------------------------------------

MediaManagerCStruct* MakeMediaManagerCStruct(MediaManager* media_manager, void* context) {
  // Lent like the debug hooks, so there is no destroy entry to call. The manager struct frees it
  // through FreeMediaManagerCStruct.
  if (!media_manager) return nullptr;
  auto* m = NewExported<ExportedMediaManager>(context);
  m->object = media_manager;
  m->mutex = new std::mutex;
  m->listeners = new std::vector<PlaybackStateListenerWrapper*>;
  MediaManagerCStruct& c = m->c;
  static constexpr auto object = [](MediaManagerCStruct* self) {
    return Self<ExportedMediaManager>(self)->object;
  };
  // The media manager keeps a bare pointer to the wrapper, so the list here is what owns it until
  // the manager struct is destroyed. As with the manager's listeners, null is ignored and one
  // struct must be added only once.
  c.AddListener = [](MediaManagerCStruct* self, PlaybackStateListenerCStruct* listener) {
    if (!listener) return;
    auto* exported = Self<ExportedMediaManager>(self);
    std::lock_guard<std::mutex> hold(*exported->mutex);
    auto* wrapper = new PlaybackStateListenerWrapper(listener);
    exported->listeners->push_back(wrapper);
    exported->object->AddListener(wrapper);
  };
  c.Next = [](MediaManagerCStruct* self) { object(self)->Next(); };
  c.Previous = [](MediaManagerCStruct* self) { object(self)->Previous(); };
  c.Resume = [](MediaManagerCStruct* self) { object(self)->Resume(); };
  c.Pause = [](MediaManagerCStruct* self) { object(self)->Pause(); };
  c.PlayPause = [](MediaManagerCStruct* self) { object(self)->PlayPause(); };
  c.StopAndClearPlaylist = [](MediaManagerCStruct* self) {
    object(self)->StopAndClearPlaylist();
  };
  // Takes ownership of |status| and destroys it after the call. A null struct isn't ignored: it is
  // applied as a default record.
  c.SetExternalPlaybackState = [](MediaManagerCStruct* self, MediaStatusCStruct* status) {
    const MediaStatus record = ReadMediaStatusCStruct(status);
    object(self)->SetExternalPlaybackState(record);
    if (status) status->destroy(status);
  };
  return &m->c;
}

// To be called only after the media manager has stopped calling listeners, because their wrappers
// are deleted here. The media manager itself isn't touched; in the destroy entry of the manager
// struct it is already gone at this point.
void FreeMediaManagerCStruct(MediaManagerCStruct* media_manager) {
  if (!media_manager) return;
  auto* exported = Self<ExportedMediaManager>(media_manager);
  for (PlaybackStateListenerWrapper* wrapper : *exported->listeners) delete wrapper;
  delete exported->listeners;
  delete exported->mutex;
  delete exported;
}

// ---- Media records --------------------------------------------------------------------

MediaMetadataCStruct* MakeMediaMetadataCStruct(const MediaMetadata& metadata, void* context) {
  // No null test is needed as the argument is a reference. The copy belongs to the struct, and the
  // struct belongs to whoever receives it.
  auto* m = NewExported<ExportedMediaMetadata>(context);
  m->metadata = new MediaMetadata(metadata);
  MediaMetadataCStruct& c = m->c;
  // Returns a reference into the owned copy, so the text getters read the fields in place; it is
  // good only until destroy.
  static constexpr auto record = [](MediaMetadataCStruct* self) -> const MediaMetadata& {
    return *Self<ExportedMediaMetadata>(self)->metadata;
  };
  c.destroy = [](MediaMetadataCStruct* self) {
    auto* exported = Self<ExportedMediaMetadata>(self);
    delete exported->metadata;
    delete exported;
  };
  c.GetAlbum = [](MediaMetadataCStruct* self, StringSink sink, void* user_data) {
    SendString(record(self).album, sink, user_data);
  };
  c.GetAlbumArt = [](MediaMetadataCStruct* self, StringSink sink, void* user_data) {
    SendString(record(self).album_art, sink, user_data);
  };
  c.GetArtist = [](MediaMetadataCStruct* self, StringSink sink, void* user_data) {
    SendString(record(self).artist, sink, user_data);
  };
  c.GetTitle = [](MediaMetadataCStruct* self, StringSink sink, void* user_data) {
    SendString(record(self).title, sink, user_data);
  };
  c.GetDurationMs = [](MediaMetadataCStruct* self) { return record(self).duration_ms; };
  return &m->c;
}

// Copies the whole status, metadata included, so the caller's record may change or go away at
// once. The receiver must call destroy.
MediaStatusCStruct* MakeMediaStatusCStruct(const MediaStatus& status, void* context) {
  auto* s = NewExported<ExportedMediaStatus>(context);
  s->status = new MediaStatus(status);
  MediaStatusCStruct& c = s->c;
  static constexpr auto record = [](MediaStatusCStruct* self) -> const MediaStatus& {
    return *Self<ExportedMediaStatus>(self)->status;
  };
  c.destroy = [](MediaStatusCStruct* self) {
    auto* exported = Self<ExportedMediaStatus>(self);
    delete exported->status;
    delete exported;
  };
  c.GetState = [](MediaStatusCStruct* self) { return record(self).state; };
  c.GetTrackType = [](MediaStatusCStruct* self) { return record(self).track_type; };
  c.GetPositionMs = [](MediaStatusCStruct* self) { return record(self).position_ms; };
  // Each call makes a new struct with its own copy of the metadata, which the caller must destroy;
  // it stays valid even after the status struct is gone.
  c.GetMetadata = [](MediaStatusCStruct* self) {
    return MakeMediaMetadataCStruct(record(self).metadata, self->header.context);
  };
  return &s->c;
}

// Copies everything out through the struct's entries, so the result depends on neither struct
// afterwards. It doesn't destroy |status|: that stays with the caller, as in
// OnPlaybackStateChanged and SetExternalPlaybackState. Null gives a default record.
MediaStatus ReadMediaStatusCStruct(MediaStatusCStruct* status) {
  MediaStatus record;
  if (!status) return record;
  record.state = status->GetState(status);
  record.track_type = status->GetTrackType(status);
  record.position_ms = status->GetPositionMs(status);
  MediaMetadataCStruct* metadata = status->GetMetadata(status);
  // Without a metadata struct the metadata fields keep their defaults, while state, track type and
  // position are still filled in.
  if (metadata) {
    metadata->GetAlbum(metadata, &AssignStringSink, &record.metadata.album);
    metadata->GetAlbumArt(metadata, &AssignStringSink, &record.metadata.album_art);
    metadata->GetArtist(metadata, &AssignStringSink, &record.metadata.artist);
    metadata->GetTitle(metadata, &AssignStringSink, &record.metadata.title);
    record.metadata.duration_ms = metadata->GetDurationMs(metadata);
    // GetMetadata handed over a struct of its own, so it has to be destroyed here, separately from
    // |status|.
    metadata->destroy(metadata);
  }
  return record;
}

// ---- Wrappers -------------------------------------------------------------------------

EntrypointWrapper::EntrypointWrapper(EntrypointCStruct* entrypoint) : c_(entrypoint) {}

// Calls through |c_| without a test, so a wrapper must never be built on null. The code that
// creates wrappers checks the struct first and uses a null wrapper instead.
EntrypointWrapper::~EntrypointWrapper() { c_->destroy(c_); }

// |platform| isn't taken over. The receiving side keeps using it through the struct for as long as
// the manager exists, so it must outlive the returned manager. A null struct, meaning that
// creation failed, becomes a null pointer.
std::unique_ptr<VocariManager> EntrypointWrapper::CreateVocariManager(const std::string& config,
                                                                      PlatformApi* platform) {
  PlatformApiCStruct* platform_c = platform ? MakePlatformApiCStruct(platform, ReservedOf(c_)) : nullptr;
  VocariManagerCStruct* manager = c_->CreateVocariManager(c_, config.data(), config.size(), platform_c);
  return manager ? std::make_unique<VocariManagerWrapper>(manager) : nullptr;
}

std::unique_ptr<PlatformEntrypoint> EntrypointWrapper::CreatePlatformModuleLoader() {
  PlatformEntrypointCStruct* loader = c_->CreatePlatformModuleLoader(c_);
  return loader ? std::make_unique<PlatformEntrypointWrapper>(loader) : nullptr;
}

vocari_client::VocariManagerInternal* EntrypointWrapper::GetVocariManagerInternal(
    VocariManager* manager) {
  // Only a VocariManagerWrapper has a C struct to send over. For null or another implementation of
  // VocariManager the cast gives null, and the method answers null without crossing the boundary.
  auto* wrapper = dynamic_cast<VocariManagerWrapper*>(manager);
  if (!wrapper) return nullptr;
  // The static_cast from void* is right only if the other side returned a pointer to exactly this
  // type; the compiler can't check it.
  return static_cast<vocari_client::VocariManagerInternal*>(
      c_->GetVocariManagerInternal(c_, wrapper->c_struct()));
}

VocariManagerWrapper::VocariManagerWrapper(VocariManagerCStruct* manager) : c_(manager) {}

VocariManagerWrapper::~VocariManagerWrapper() {
  // The manager's own threads may still ask for the media manager or the debug hooks
  // until it is shut down (a start-finished listener does); so it goes first. The two
  // wrappers are of lent structs and touch nothing of them when they go.
  c_->destroy(c_);
  // Taken only after destroy has returned. If it were held during the shutdown, a manager thread
  // inside GetMediaManager or GetDebugHooks would wait for the lock while the shutdown might be
  // waiting for that thread.
  std::lock_guard<std::mutex> hold(mutex_);
  debug_hooks_.reset();
  media_manager_.reset();
}

void VocariManagerWrapper::Start() { c_->Start(c_); }

// |done| crosses as a single-shot callback struct, which the other side takes over; the caller
// must not use |done| afterwards.
void VocariManagerWrapper::Start(PortableCallback<>&& done) {
  c_->StartWithDone(c_, MakeCallbackCStruct(std::move(done), CallbackKind::kSingleShot,
                                            ReservedOf(c_)));
}

// Takes ownership of |handler|, which passes through the unique_ptr into the struct and is deleted
// when the other side destroys that. A null handler becomes a null struct and is still passed on.
void VocariManagerWrapper::RegisterDeviceActionHandler(
    vocari_client::DeviceActionHandler* handler) {
  c_->RegisterDeviceActionHandler(
      c_, MakeDeviceActionHandlerCStruct(std::unique_ptr<DeviceActionHandler>(handler),
                                         ReservedOf(c_)));
}

// The caller keeps |listener| and must leave it alive until the manager is destroyed, as the other
// side may call it until then and nothing here removes it. Only the struct around it changes
// hands.
void VocariManagerWrapper::AddConversationStateListener(ConversationStateListener* listener) {
  c_->AddConversationStateListener(c_,
                                   MakeConversationStateListenerCStruct(listener, ReservedOf(c_)));
}

void VocariManagerWrapper::AddDeviceStateListener(DeviceStateListener* listener) {
  c_->AddDeviceStateListener(c_, MakeDeviceStateListenerCStruct(listener, ReservedOf(c_)));
}

void VocariManagerWrapper::EnableListening(bool enabled) {
  c_->EnableListening(c_, ToCBool(enabled));
}

void VocariManagerWrapper::PlayAudioWithFocus(uint16_t resource_id, int32_t focus,
                                              PortableCallback<bool>&& done) {
  c_->PlayAudioWithFocus(
      c_, resource_id, focus,
      MakeCallbackCStruct(std::move(done), CallbackKind::kSingleShot, ReservedOf(c_)));
}

void VocariManagerWrapper::StartVocariInteraction() { c_->StartVocariInteraction(c_); }
void VocariManagerWrapper::StopVocariInteraction() { c_->StopVocariInteraction(c_); }
void VocariManagerWrapper::StopTopInteraction() { c_->StopTopInteraction(c_); }
void VocariManagerWrapper::StopAllInteractions() { c_->StopAllInteractions(c_); }

void VocariManagerWrapper::StartPresetUpdateInteraction(const std::string& preset) {
  c_->StartPresetUpdateInteraction(c_, preset.data(), preset.size());
}
void VocariManagerWrapper::StartPresetExecuteInteraction(const std::string& preset) {
  c_->StartPresetExecuteInteraction(c_, preset.data(), preset.size());
}
void VocariManagerWrapper::StartPresetRemoveInteraction(const std::string& preset) {
  c_->StartPresetRemoveInteraction(c_, preset.data(), preset.size());
}

// The sink and source calls take an untyped pointer, hence the const_cast. The list is read during
// the call, so it only has to live until this returns.
void VocariManagerWrapper::SetAuthTokens(
    const std::vector<std::pair<std::string, std::string>>& tokens) {
  c_->SetAuthTokens(c_, tokens.size(), &StringPairListSource,
                    const_cast<StringPairList*>(&tokens));
}

// AssignStringSink receives |id| as its user data, so the string is filled on this side before
// GetDeviceId returns. The other string getters below work the same way.
std::string VocariManagerWrapper::GetDeviceId() {
  std::string id;
  c_->GetDeviceId(c_, &AssignStringSink, &id);
  return id;
}

void VocariManagerWrapper::ResetAllDataAndShutdown() { c_->ResetAllDataAndShutdown(c_); }

// The wrapper is cached so that callers get a stable pointer, owned by this object and valid until
// it is destroyed. If the other side has no hooks, nothing is cached and the next call asks again.
vocari_client::VocariManagerDebugHooks* VocariManagerWrapper::GetDebugHooks() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!debug_hooks_) {
    VocariManagerDebugHooksCStruct* hooks = c_->GetDebugHooks(c_);
    if (hooks) debug_hooks_ = std::make_unique<VocariManagerDebugHooksWrapper>(hooks);
  }
  return debug_hooks_.get();
}

// Before start-up this can return null, and that isn't cached, so callers may ask again once the
// start has finished. Both sides cache: after the first success no call crosses the boundary.
vocari_client::MediaManager* VocariManagerWrapper::GetMediaManager() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!media_manager_) {
    MediaManagerCStruct* media_manager = c_->GetMediaManager(c_);
    if (media_manager) media_manager_ = std::make_unique<MediaManagerWrapper>(media_manager);
  }
  return media_manager_.get();
}

void VocariManagerWrapper::StopAllTts() { c_->StopAllTts(c_); }

VocariManagerDebugHooksWrapper::VocariManagerDebugHooksWrapper(
    VocariManagerDebugHooksCStruct* hooks)
    : c_(hooks) {}

// No destroy call here, unlike in most wrappers: the struct is lent and the manager struct frees
// it.
VocariManagerDebugHooksWrapper::~VocariManagerDebugHooksWrapper() = default;

// The handler crosses as a repeating callback, since a path can be requested more than once; the
// completion callbacks of VocariManagerWrapper are single-shot. |values| is passed as pointer and
// count and needs to live only for the call.
void VocariManagerDebugHooksWrapper::RegisterUriPath(const std::string& path,
                                                     PortableCallback<UriRequest*>&& handler,
                                                     const std::vector<int32_t>& values) {
  c_->RegisterUriPath(
      c_, path.data(), path.size(),
      MakeCallbackCStruct(std::move(handler), CallbackKind::kRepeating, ReservedOf(c_)),
      values.data(), values.size());
}

void VocariManagerDebugHooksWrapper::SetDebugVariable(const std::string& name,
                                                      const std::string& value) {
  c_->SetDebugVariable(c_, name.data(), name.size(), value.data(), value.size());
}

UriRequestWrapper::UriRequestWrapper(UriRequestCStruct* request) : c_(request) {}
// Destroys the struct, and with it the request on the other side, so a handler must send its
// response before deleting the wrapper.
UriRequestWrapper::~UriRequestWrapper() { c_->destroy(c_); }

int32_t UriRequestWrapper::GetMethod() { return c_->GetMethod(c_); }

std::string UriRequestWrapper::GetPath() {
  std::string path;
  c_->GetPath(c_, &AssignStringSink, &path);
  return path;
}

std::string UriRequestWrapper::GetBody() {
  std::string body;
  c_->GetBody(c_, &AssignStringSink, &body);
  return body;
}

bool UriRequestWrapper::HasQueryParameter(const std::string& name) {
  return FromCBool(c_->HasQueryParameter(c_, name.data(), name.size()));
}

// The text goes into a local first because the sink is called even when nothing is found. |*value|
// is therefore left unchanged on a miss, and |value| may be null if only the result is of
// interest.
bool UriRequestWrapper::GetQueryParameter(const std::string& name, std::string* value) {
  std::string delivered;
  const bool found =
      FromCBool(c_->GetQueryParameter(c_, name.data(), name.size(), &AssignStringSink, &delivered));
  if (found && value) *value = std::move(delivered);
  return found;
}

bool UriRequestWrapper::HasHeader(const std::string& name) {
  return FromCBool(c_->HasHeader(c_, name.data(), name.size()));
}

// Follows GetQueryParameter: |*value| changes only when the header exists, and a null |value| is
// allowed.
bool UriRequestWrapper::GetHeader(const std::string& name, std::string* value) {
  std::string delivered;
  const bool found =
      FromCBool(c_->GetHeader(c_, name.data(), name.size(), &AssignStringSink, &delivered));
  if (found && value) *value = std::move(delivered);
  return found;
}

void UriRequestWrapper::SetContentType(const std::string& type) {
  c_->SetContentType(c_, type.data(), type.size());
}
void UriRequestWrapper::SetResponseBody(const std::string& body) {
  c_->SetResponseBody(c_, body.data(), body.size());
}
void UriRequestWrapper::SetStatusCode(int32_t code) { c_->SetStatusCode(c_, code); }
void UriRequestWrapper::AddResponseHeader(const std::string& line) {
  c_->AddResponseHeader(c_, line.data(), line.size());
}
void UriRequestWrapper::AppendResponseBody(const std::string& text) {
  c_->AppendResponseBody(c_, text.data(), text.size());
}
bool UriRequestWrapper::SendResponse() { return FromCBool(c_->SendResponse(c_)); }

ConversationStateListenerWrapper::ConversationStateListenerWrapper(
    ConversationStateListenerCStruct* listener)
    : c_(listener) {}
ConversationStateListenerWrapper::~ConversationStateListenerWrapper() { c_->destroy(c_); }

void ConversationStateListenerWrapper::OnConversationTurnStarted(bool spoken) {
  c_->OnConversationTurnStarted(c_, ToCBool(spoken));
}
void ConversationStateListenerWrapper::OnConversationTurnFinished(int32_t resolution) {
  c_->OnConversationTurnFinished(c_, resolution);
}
// Sends the record as separate fields, each text as data and size, in the order the C entry
// expects. The pointers lead into |result|, so they hold only for the call, and the receiver
// builds its own strings from them.
void ConversationStateListenerWrapper::OnRecognitionStateChanged(int32_t state,
                                                                 const RecognitionResult& result) {
  c_->OnRecognitionStateChanged(c_, state, result.text.data(), result.text.size(),
                                result.stable_text.data(), result.stable_text.size(),
                                result.unstable_text.data(), result.unstable_text.size(),
                                result.event_text.data(), result.event_text.size(),
                                FractionToFixedPoint(result.event_value));
}
void ConversationStateListenerWrapper::OnRespondingStarted(bool is_error_response) {
  c_->OnRespondingStarted(c_, ToCBool(is_error_response));
}
void ConversationStateListenerWrapper::OnRespondingFinished() { c_->OnRespondingFinished(c_); }

DeviceStateListenerWrapper::DeviceStateListenerWrapper(DeviceStateListenerCStruct* listener)
    : c_(listener) {}
// Runs when the manager struct that recorded this wrapper is destroyed, and frees the listener
// struct but not the listener behind it.
DeviceStateListenerWrapper::~DeviceStateListenerWrapper() { c_->destroy(c_); }

void DeviceStateListenerWrapper::OnStartFinished() { c_->OnStartFinished(c_); }
void DeviceStateListenerWrapper::OnSignedInStateChanged(bool signed_in) {
  c_->OnSignedInStateChanged(c_, ToCBool(signed_in));
}
void DeviceStateListenerWrapper::OnAlarmStartedRinging() { c_->OnAlarmStartedRinging(c_); }
void DeviceStateListenerWrapper::OnAlarmStoppedRinging() { c_->OnAlarmStoppedRinging(c_); }
void DeviceStateListenerWrapper::OnTimerStartedRinging() { c_->OnTimerStartedRinging(c_); }
void DeviceStateListenerWrapper::OnTimerStoppedRinging() { c_->OnTimerStoppedRinging(c_); }
void DeviceStateListenerWrapper::OnNotificationSet() { c_->OnNotificationSet(c_); }
void DeviceStateListenerWrapper::OnNotificationsCleared() { c_->OnNotificationsCleared(c_); }
void DeviceStateListenerWrapper::OnHoldStarted() { c_->OnHoldStarted(c_); }
void DeviceStateListenerWrapper::OnHoldEnded() { c_->OnHoldEnded(c_); }
void DeviceStateListenerWrapper::OnTtsActivityStarted() { c_->OnTtsActivityStarted(c_); }
void DeviceStateListenerWrapper::OnTtsActivityFinished() { c_->OnTtsActivityFinished(c_); }
void DeviceStateListenerWrapper::OnMicMutedChange(bool muted) {
  c_->OnMicMutedChange(c_, ToCBool(muted));
}
void DeviceStateListenerWrapper::OnStopTopInteractionRequested() {
  c_->OnStopTopInteractionRequested(c_);
}

DeviceActionHandlerWrapper::DeviceActionHandlerWrapper(DeviceActionHandlerCStruct* handler)
    : c_(handler) {}
// The struct owns its handler, so this also deletes the handler on the side that supplied it.
DeviceActionHandlerWrapper::~DeviceActionHandlerWrapper() { c_->destroy(c_); }

std::string DeviceActionHandlerWrapper::GetHandlerContext() {
  std::string context;
  c_->GetHandlerContext(c_, &AssignStringSink, &context);
  return context;
}

void DeviceActionHandlerWrapper::HandleDeviceAction(const std::string& payload) {
  c_->HandleDeviceAction(c_, payload.data(), payload.size());
}

MediaManagerWrapper::MediaManagerWrapper(MediaManagerCStruct* media_manager) : c_(media_manager) {}
// The struct is lent by the manager, so there is nothing to release.
MediaManagerWrapper::~MediaManagerWrapper() = default;

// |listener| is borrowed and must outlive the manager; the struct made for it is taken over by the
// other side, which ignores a null one.
void MediaManagerWrapper::AddListener(Listener* listener) {
  c_->AddListener(c_, MakePlaybackStateListenerCStruct(listener, ReservedOf(c_)));
}
void MediaManagerWrapper::Next() { c_->Next(c_); }
void MediaManagerWrapper::Previous() { c_->Previous(c_); }
void MediaManagerWrapper::Resume() { c_->Resume(c_); }
void MediaManagerWrapper::Pause() { c_->Pause(c_); }
void MediaManagerWrapper::PlayPause() { c_->PlayPause(c_); }
void MediaManagerWrapper::StopAndClearPlaylist() { c_->StopAndClearPlaylist(c_); }
// A new status struct is made for each call, and the receiving entry destroys it, so it must not
// be freed or used here.
void MediaManagerWrapper::SetExternalPlaybackState(const MediaStatus& status) {
  c_->SetExternalPlaybackState(c_, MakeMediaStatusCStruct(status, ReservedOf(c_)));
}

PlaybackStateListenerWrapper::PlaybackStateListenerWrapper(PlaybackStateListenerCStruct* listener)
    : c_(listener) {}
PlaybackStateListenerWrapper::~PlaybackStateListenerWrapper() { c_->destroy(c_); }

// As in SetExternalPlaybackState, the receiver owns the status struct. Each listener gets its own
// copy, so one may destroy its struct without affecting the others.
void PlaybackStateListenerWrapper::OnPlaybackStateChanged(const MediaStatus& status) {
  c_->OnPlaybackStateChanged(c_, MakeMediaStatusCStruct(status, ReservedOf(c_)));
}

}  // namespace vocari
