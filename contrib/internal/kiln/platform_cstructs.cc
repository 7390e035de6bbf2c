/*
 * Carries the platform interfaces across a C boundary in both directions. Each Make function here
 * dresses a C++ object as a struct of function pointers, and each wrapper class turns such a
 * struct back into the C++ interface. A call on a wrapper goes through the struct into a lambda,
 * which recovers the object with Self and converts strings, lists and callbacks on the way.
 * Providers made through the entry point are owned by their struct; those reached through the
 * platform are borrowed. Child wrappers are cached under a mutex and released before their
 * parent's struct. Observers and delegates live until OnStopped, which frees both halves.
 */
#include "contrib/internal/kiln/platform_cstructs.h"

#include <algorithm>
#include <type_traits>

#include "contrib/internal/kiln/cstruct_convention.h"

namespace vocari {
namespace {

// The private part of every exported struct follows the public struct, which comes
// first, so the pointer handed out is also the pointer to the whole.
template <typename Exported, typename C>
Exported* Self(C* c) {
  // Only for a standard-layout type does the language promise that a pointer to the first member
  // can be cast to the whole, so a private field that breaks the layout stops the build here.
  static_assert(std::is_standard_layout<Exported>::value, "first member must be the struct");
  // Inside offsetof, |c| is the member of Exported, not the parameter of this function.
  static_assert(offsetof(Exported, c) == 0, "the struct must come first");
  // Valid only for a struct that NewExported built with this same Exported type. A struct from any
  // other maker has no private part behind it, and the cast can't notice.
  return reinterpret_cast<Exported*>(c);
}

// The lambdas pass this on when they build a further struct, so a child struct gets the same
// context as the struct it was asked from.
template <typename C>
void* ContextOf(const C* c) {
  return c->header.context;
}

// The counterpart of ContextOf for the wrapper classes: a struct built to be handed through |c|
// takes its context from ContextFromReserved, not straight from header.context.
template <typename C>
void* ReservedOf(const C* c) {
  return ContextFromReserved(c->header);
}

// Copies name and value of each pair in order; duplicates are kept and an empty list gives an
// empty vector.
std::vector<Claim> ToClaims(const StringPairList& pairs) {
  std::vector<Claim> claims;
  claims.reserve(pairs.size());
  for (const auto& pair : pairs) claims.push_back(Claim{pair.first, pair.second});
  return claims;
}

// The reverse of ToClaims, used by the wrappers before a call. The result owns copies of the
// strings, so the pairs stay readable however the caller's claims change.
StringPairList FromClaims(const std::vector<Claim>& claims) {
  StringPairList pairs;
  pairs.reserve(claims.size());
  for (const Claim& claim : claims) pairs.emplace_back(claim.name, claim.value);
  return pairs;
}

// ---- Platform entry point -------------------------------------------------------------

struct ExportedEntrypoint {
  PlatformEntrypointCStruct c;
  // Owned; the struct's destroy deletes it.
  PlatformEntrypoint* object;
};

// Keeps the platform wrapper of a create operation with the provider struct built
// around its result; the struct's destroy deletes it after the provider.
template <typename Exported>
void KeepPlatformWrapper(Exported* exported, std::unique_ptr<PlatformApiWrapper> wrapper) {
  // A null |wrapper| stores null, which ReleaseProvider can delete without effect.
  exported->platform_wrapper = wrapper.release();
}

// The shared body of the six create operations. |create| picks the factory method of the entry
// point and |make| the function that dresses its result. The platform struct is consumed in either
// outcome: with no provider its wrapper is destroyed on return, otherwise it lives as long as the
// provider struct.
template <typename Provider, typename CProvider, typename Make, typename Exported>
CProvider* CreateProvider(PlatformEntrypointCStruct* self, const char* config,
                          size_t config_size, PlatformApiCStruct* platform,
                          std::unique_ptr<Provider> (PlatformEntrypoint::*create)(
                              const std::string&, PlatformApi*),
                          Make make) {
  PlatformEntrypoint* const object = Self<ExportedEntrypoint>(self)->object;
  // A local copy that ends with this call; a provider that needs the text later has to keep its
  // own.
  const std::string config_text = FromCString(config, config_size);
  // From here on the wrapper owns |platform| and will call its destroy. A null platform is allowed
  // and reaches the factory as null.
  auto wrapper = platform ? std::make_unique<PlatformApiWrapper>(platform) : nullptr;
  // The provider gets a plain pointer and may store it, so the wrapper must outlive the provider.
  // Ownership stays in this function until it is known whether a provider came back.
  std::unique_ptr<Provider> provider = (object->*create)(config_text, wrapper.get());
  if (!provider) return nullptr;  // |wrapper| goes now.
  // The true marks the provider as owned by its struct. |make| returns null only for a null
  // provider, which was ruled out above, so |c| can be used unchecked.
  CProvider* c = make(provider.release(), true, ContextOf(self));
  // Exported has to be the type that |make| allocates, since Self casts to it to reach
  // platform_wrapper.
  KeepPlatformWrapper(Self<Exported>(c), std::move(wrapper));
  return c;
}

// ---- Provider struct private parts ------------------------------------------------------

struct ExportedPlatformApi {
  PlatformApiCStruct c;
  // Borrowed; the struct's destroy leaves the platform alone.
  PlatformApi* object;
};

// Raw pointers are used throughout the private parts, which keeps these structs standard-layout as
// Self demands; destroy therefore has to free each one by hand.
struct ExportedAudioInputProvider {
  AudioInputProviderCStruct c;
  AudioInputProvider* object;
  // CreateProvider passes true, the getters of the platform struct pass false. Decides whether
  // destroy deletes |object|.
  bool owned;
  // Set only by CreateProvider, after the struct is built; null for a provider reached through the
  // platform struct.
  PlatformApiWrapper* platform_wrapper;
  std::mutex* mutex;
  // Null until the provider first returns a stream. It belongs to this struct and is freed in
  // destroy, as an input struct gets no destroy function of its own.
  AudioInputCStruct* audio_input;  // Cached; guarded by |mutex|.
};

// The stream is borrowed from its provider. The struct is freed by FreeAudioInputCStruct.
struct ExportedAudioInput {
  AudioInputCStruct c;
  AudioInput* object;
};

// The observer is borrowed. The struct ends in its own OnStopped, so it must not be used after
// that call.
struct ExportedAudioInputObserver {
  AudioInputObserverCStruct c;
  AudioInput::Observer* object;
};

struct ExportedAudioInputBuffer {
  AudioInputBufferCStruct c;
  AudioInputBuffer* object;
  // False for the per-call view of a block that AudioInputObserverWrapper makes; then destroy
  // frees the struct and leaves the buffer.
  bool owned;
};

// Like the input provider's private part, with two cached children that follow different rules:
// the loopback input is asked for once, the volume control until there is one.
struct ExportedAudioOutputProvider {
  AudioOutputProviderCStruct c;
  AudioOutputProvider* object;
  bool owned;
  PlatformApiWrapper* platform_wrapper;
  std::mutex* mutex;
  // Needed because a null loopback_input alone can't tell "not asked yet" from "asked, and there
  // is none".
  bool loopback_asked;                 // Guarded by |mutex|.
  AudioInputCStruct* loopback_input;   // Cached; guarded by |mutex|.
  VolumeControlCStruct* volume_control;  // Cached; guarded by |mutex|.
};

struct ExportedAudioOutput {
  AudioOutputCStruct c;
  AudioOutput* object;  // Owned.
};

// Borrows the delegate and ends in its own OnStopped, as the observer struct does.
struct ExportedAudioOutputDelegate {
  AudioOutputDelegateCStruct c;
  AudioOutput::Delegate* object;
};

// Borrows the volume control; freed by FreeVolumeControlCStruct from the output provider's
// destroy.
struct ExportedVolumeControl {
  VolumeControlCStruct c;
  VolumeControl* object;
};

// Has no mutex or cache, as the auth operations hand out no child structs.
struct ExportedAuthProvider {
  AuthProviderCStruct c;
  AuthProvider* object;
  bool owned;
  PlatformApiWrapper* platform_wrapper;
};

struct ExportedFileProvider {
  FileProviderCStruct c;
  FileProvider* object;
  bool owned;
  PlatformApiWrapper* platform_wrapper;
};

// Keeps no responder struct: each GetMdnsResponder call makes a new one, which the caller has to
// destroy.
struct ExportedNetworkProvider {
  NetworkProviderCStruct c;
  NetworkProvider* object;
  bool owned;
  PlatformApiWrapper* platform_wrapper;
};

// The responder is borrowed; destroy frees this struct alone.
struct ExportedMdnsResponder {
  MdnsResponderCStruct c;
  MdnsResponder* object;
};

struct ExportedSystemProvider {
  SystemProviderCStruct c;
  SystemProvider* object;
  bool owned;
  PlatformApiWrapper* platform_wrapper;
};

// The child is borrowed; destroy frees this struct alone. A new one is made for each
// GetPowerDelegate call.
struct ExportedSystemProviderChild {
  SystemProviderChildCStruct c;
  SystemProviderChild* object;
};

// Deletes an owned provider first, then the platform wrapper its create operation
// made (the provider may use that platform until it is gone).
template <typename Exported>
void ReleaseProvider(Exported* exported) {
  // A borrowed provider is left to its platform.
  if (exported->owned) delete exported->object;
  exported->object = nullptr;
  // Null for a provider without a platform of its own, where delete does nothing. Otherwise this
  // destroys the platform struct that was passed to the create operation.
  delete exported->platform_wrapper;
  exported->platform_wrapper = nullptr;
}

// Allocates the whole exported struct and fills the common header. The caller then sets the object
// and the function pointers and hands out the address of |c|.
template <typename Exported>
Exported* NewExported(void* context) {
  // The braces zero the private fields, so caches and platform_wrapper start null and |owned| and
  // loopback_asked start false. The Make functions rely on this and set only what differs.
  auto* exported = new Exported{};
  InitCStructHeader(&exported->c.header, context);
  return exported;
}

}  // namespace

// ---- PlatformEntrypointCStruct --------------------------------------------------------

PlatformEntrypointCStruct* MakePlatformEntrypointCStruct(
    std::unique_ptr<PlatformEntrypoint> entrypoint, void* context) {
  // Every Make function here answers a null object with a null struct, so "there is none" crosses
  // the boundary as a null pointer and the wrapper side turns it back into null.
  if (!entrypoint) return nullptr;
  auto* e = NewExported<ExportedEntrypoint>(context);
  // Ownership moves into the struct; from now on only destroy deletes the entry point.
  e->object = entrypoint.release();
  e->c.destroy = [](PlatformEntrypointCStruct* self) {
    auto* exported = Self<ExportedEntrypoint>(self);
    delete exported->object;
    delete exported;
  };
  // The lambdas capture nothing, so they convert to plain function pointers. Whatever they need
  // has to come through |self|.
  e->c.CreateAuthProvider = [](PlatformEntrypointCStruct* self, const char* config,
                               size_t size, PlatformApiCStruct* platform) {
    // Exported can't be deduced from the arguments and stands last in the template list, so the
    // types before it, Make included, have to be spelled out too.
    return CreateProvider<AuthProvider, AuthProviderCStruct, decltype(&MakeAuthProviderCStruct),
                          ExportedAuthProvider>(self, config, size, platform,
                                                &PlatformEntrypoint::CreateAuthProvider,
                                                &MakeAuthProviderCStruct);
  };
  // The exported type named here must be the one MakeAudioInputProviderCStruct allocates, as the
  // platform wrapper is stored through it.
  e->c.CreateAudioInputProvider = [](PlatformEntrypointCStruct* self, const char* config,
                                     size_t size, PlatformApiCStruct* platform) {
    return CreateProvider<AudioInputProvider, AudioInputProviderCStruct,
                          decltype(&MakeAudioInputProviderCStruct), ExportedAudioInputProvider>(
        self, config, size, platform, &PlatformEntrypoint::CreateAudioInputProvider,
        &MakeAudioInputProviderCStruct);
  };
  e->c.CreateAudioOutputProvider = [](PlatformEntrypointCStruct* self, const char* config,
                                      size_t size, PlatformApiCStruct* platform) {
    return CreateProvider<AudioOutputProvider, AudioOutputProviderCStruct,
                          decltype(&MakeAudioOutputProviderCStruct),
                          ExportedAudioOutputProvider>(
        self, config, size, platform, &PlatformEntrypoint::CreateAudioOutputProvider,
        &MakeAudioOutputProviderCStruct);
  };
  e->c.CreateFileProvider = [](PlatformEntrypointCStruct* self, const char* config,
                               size_t size, PlatformApiCStruct* platform) {
    return CreateProvider<FileProvider, FileProviderCStruct, decltype(&MakeFileProviderCStruct),
                          ExportedFileProvider>(self, config, size, platform,
                                                &PlatformEntrypoint::CreateFileProvider,
                                                &MakeFileProviderCStruct);
  };
  e->c.CreateNetworkProvider = [](PlatformEntrypointCStruct* self, const char* config,
                                  size_t size, PlatformApiCStruct* platform) {
    return CreateProvider<NetworkProvider, NetworkProviderCStruct,
                          decltype(&MakeNetworkProviderCStruct), ExportedNetworkProvider>(
        self, config, size, platform, &PlatformEntrypoint::CreateNetworkProvider,
        &MakeNetworkProviderCStruct);
  };
  e->c.CreateSystemProvider = [](PlatformEntrypointCStruct* self, const char* config,
                                 size_t size, PlatformApiCStruct* platform) {
    return CreateProvider<SystemProvider, SystemProviderCStruct,
                          decltype(&MakeSystemProviderCStruct), ExportedSystemProvider>(
        self, config, size, platform, &PlatformEntrypoint::CreateSystemProvider,
        &MakeSystemProviderCStruct);
  };
  return &e->c;
}

// Takes over the struct, which must not be null: the destructor and the create methods use it
// unchecked.
PlatformEntrypointWrapper::PlatformEntrypointWrapper(PlatformEntrypointCStruct* entrypoint)
    : c_(entrypoint) {}

// Destroying the struct deletes the entry point behind it.
PlatformEntrypointWrapper::~PlatformEntrypointWrapper() { c_->destroy(c_); }

// Makes a new struct for each create call. It is not kept or freed here: the receiving side takes
// it over, as CreateProvider does. A null platform gives a null struct.
PlatformApiCStruct* PlatformEntrypointWrapper::ExportPlatform(PlatformApi* platform) {
  return MakePlatformApiCStruct(platform, ReservedOf(c_));
}

// Sends the config as pointer and length and rebuilds the C++ interface around the struct that
// comes back. The returned wrapper owns that struct, and |platform| must outlive it, since the
// provider may go on calling it.
std::unique_ptr<AuthProvider> PlatformEntrypointWrapper::CreateAuthProvider(
    const std::string& config, PlatformApi* platform) {
  AuthProviderCStruct* c =
      c_->CreateAuthProvider(c_, config.data(), config.size(), ExportPlatform(platform));
  // A null struct means that no provider was made and becomes a null pointer, not a wrapper around
  // null.
  return c ? std::make_unique<AuthProviderWrapper>(c) : nullptr;
}

// The returned wrapper is independent of this object: it holds its own struct and does not refer
// back to the entry point wrapper.
std::unique_ptr<AudioInputProvider> PlatformEntrypointWrapper::CreateAudioInputProvider(
    const std::string& config, PlatformApi* platform) {
  AudioInputProviderCStruct* c =
      c_->CreateAudioInputProvider(c_, config.data(), config.size(), ExportPlatform(platform));
  return c ? std::make_unique<AudioInputProviderWrapper>(c) : nullptr;
}

// The platform export made here is used for this one provider, so two providers created with the
// same platform do not share an export.
std::unique_ptr<AudioOutputProvider> PlatformEntrypointWrapper::CreateAudioOutputProvider(
    const std::string& config, PlatformApi* platform) {
  AudioOutputProviderCStruct* c =
      c_->CreateAudioOutputProvider(c_, config.data(), config.size(), ExportPlatform(platform));
  return c ? std::make_unique<AudioOutputProviderWrapper>(c) : nullptr;
}

// Follows the same ownership path: struct to the new wrapper, platform export to the receiver.
std::unique_ptr<FileProvider> PlatformEntrypointWrapper::CreateFileProvider(
    const std::string& config, PlatformApi* platform) {
  FileProviderCStruct* c =
      c_->CreateFileProvider(c_, config.data(), config.size(), ExportPlatform(platform));
  return c ? std::make_unique<FileProviderWrapper>(c) : nullptr;
}

// The config bytes need to stay valid only during the call; the receiving lambda copies them
// before it creates the provider.
std::unique_ptr<NetworkProvider> PlatformEntrypointWrapper::CreateNetworkProvider(
    const std::string& config, PlatformApi* platform) {
  NetworkProviderCStruct* c =
      c_->CreateNetworkProvider(c_, config.data(), config.size(), ExportPlatform(platform));
  return c ? std::make_unique<NetworkProviderWrapper>(c) : nullptr;
}

// As with the other five, a null result is the sole sign of failure; no error text or code
// crosses.
std::unique_ptr<SystemProvider> PlatformEntrypointWrapper::CreateSystemProvider(
    const std::string& config, PlatformApi* platform) {
  SystemProviderCStruct* c =
      c_->CreateSystemProvider(c_, config.data(), config.size(), ExportPlatform(platform));
  return c ? std::make_unique<SystemProviderWrapper>(c) : nullptr;
}

// ---- PlatformApiCStruct ---------------------------------------------------------------

PlatformApiCStruct* MakePlatformApiCStruct(PlatformApi* platform, void* context) {
  if (!platform) return nullptr;
  auto* e = NewExported<ExportedPlatformApi>(context);
  // Not owned: the platform has to stay alive until this struct is destroyed.
  e->object = platform;
  e->c.destroy = [](PlatformApiCStruct* self) { delete Self<ExportedPlatformApi>(self); };
  // Each getter builds a new struct on each call and marks the provider as borrowed. The caller
  // must destroy the struct, which leaves the provider itself in place. PlatformApiWrapper caches
  // the result, so through it there is one struct for each provider.
  e->c.GetAudioInputProvider = [](PlatformApiCStruct* self) {
    return MakeAudioInputProviderCStruct(
        Self<ExportedPlatformApi>(self)->object->GetAudioInputProvider(), false,
        ContextOf(self));
  };
  e->c.GetAudioOutputProvider = [](PlatformApiCStruct* self) {
    return MakeAudioOutputProviderCStruct(
        Self<ExportedPlatformApi>(self)->object->GetAudioOutputProvider(), false,
        ContextOf(self));
  };
  e->c.GetAuthProvider = [](PlatformApiCStruct* self) {
    return MakeAuthProviderCStruct(Self<ExportedPlatformApi>(self)->object->GetAuthProvider(),
                                   false, ContextOf(self));
  };
  e->c.GetFileProvider = [](PlatformApiCStruct* self) {
    return MakeFileProviderCStruct(Self<ExportedPlatformApi>(self)->object->GetFileProvider(),
                                   false, ContextOf(self));
  };
  e->c.GetNetworkProvider = [](PlatformApiCStruct* self) {
    return MakeNetworkProviderCStruct(
        Self<ExportedPlatformApi>(self)->object->GetNetworkProvider(), false, ContextOf(self));
  };
  e->c.GetSystemProvider = [](PlatformApiCStruct* self) {
    return MakeSystemProviderCStruct(
        Self<ExportedPlatformApi>(self)->object->GetSystemProvider(), false, ContextOf(self));
  };
  return &e->c;
}

// Takes over the struct, which must not be null.
PlatformApiWrapper::PlatformApiWrapper(PlatformApiCStruct* platform) : c_(platform) {}

// The child wrappers are dropped first, so each provider struct is destroyed while the platform
// struct it came from still exists. Pointers returned by the getters end here.
PlatformApiWrapper::~PlatformApiWrapper() {
  audio_input_provider_.reset();
  audio_output_provider_.reset();
  auth_provider_.reset();
  file_provider_.reset();
  network_provider_.reset();
  system_provider_.reset();
  c_->destroy(c_);
}

namespace {

// Builds the wrapper of a child struct on first use (while the getter returns NULL,
// it is asked again next time).
template <typename Wrapper, typename Getter>
Wrapper* CachedChild(std::mutex* mutex, std::unique_ptr<Wrapper>* cache, Getter get) {
  // Held while |get| runs, so two threads can't both build a child. The mutex is not recursive:
  // |get| must not lead back into a cached getter of the same owner, or the thread would wait for
  // itself.
  std::lock_guard<std::mutex> lock(*mutex);
  if (!*cache) {
    // With null from |get| the cache stays empty. A child that appears later is thus found: null
    // on the first call and a struct on the second gives null, then a wrapper.
    if (auto* c = get()) *cache = std::make_unique<Wrapper>(c);
  }
  // The cache keeps ownership; the pointer is the same on later calls and valid until the owner
  // resets the cache.
  return cache->get();
}

// As CachedChild, but the getter runs once even when it returns NULL.
template <typename Wrapper, typename Getter>
Wrapper* AskedOnceChild(std::mutex* mutex, bool* asked, std::unique_ptr<Wrapper>* cache,
                        Getter get) {
  // Guards both the flag and the cache, so a second thread can't see the flag set and read the
  // cache before the first has filled it.
  std::lock_guard<std::mutex> lock(*mutex);
  if (!*asked) {
    *asked = true;
    // A null answer is final: the flag is already set, so later calls return null without crossing
    // the boundary again.
    if (auto* c = get()) *cache = std::make_unique<Wrapper>(c);
  }
  return cache->get();
}

}  // namespace

// The six getters share one mutex, so a slow first call for one provider holds up the other five.
AudioInputProvider* PlatformApiWrapper::GetAudioInputProvider() {
  return CachedChild(&mutex_, &audio_input_provider_,
                     [this] { return c_->GetAudioInputProvider(c_); });
}

AudioOutputProvider* PlatformApiWrapper::GetAudioOutputProvider() {
  return CachedChild(&mutex_, &audio_output_provider_,
                     [this] { return c_->GetAudioOutputProvider(c_); });
}

AuthProvider* PlatformApiWrapper::GetAuthProvider() {
  return CachedChild(&mutex_, &auth_provider_, [this] { return c_->GetAuthProvider(c_); });
}

FileProvider* PlatformApiWrapper::GetFileProvider() {
  return CachedChild(&mutex_, &file_provider_, [this] { return c_->GetFileProvider(c_); });
}

NetworkProvider* PlatformApiWrapper::GetNetworkProvider() {
  return CachedChild(&mutex_, &network_provider_,
                     [this] { return c_->GetNetworkProvider(c_); });
}

SystemProvider* PlatformApiWrapper::GetSystemProvider() {
  return CachedChild(&mutex_, &system_provider_, [this] { return c_->GetSystemProvider(c_); });
}

// ---- AudioInputProviderCStruct --------------------------------------------------------

AudioInputProviderCStruct* MakeAudioInputProviderCStruct(AudioInputProvider* provider,
                                                         bool owned, void* context) {
  if (!provider) return nullptr;
  auto* e = NewExported<ExportedAudioInputProvider>(context);
  e->object = provider;
  // Only the deletion of the provider depends on this; the calls work alike for both kinds.
  e->owned = owned;
  // Guards the cached stream struct, as the provider struct may be asked from several threads.
  e->mutex = new std::mutex;
  e->c.destroy = [](AudioInputProviderCStruct* self) {
    auto* exported = Self<ExportedAudioInputProvider>(self);
    // The provider goes first: its stream ends its observers while the stream's
    // struct still exists.
    ReleaseProvider(exported);
    // Frees only the struct. The stream object may already be gone with its provider and is not
    // touched.
    if (exported->audio_input) FreeAudioInputCStruct(exported->audio_input);
    // No call may still be inside GetAudioInput when destroy runs, since its lock is deleted here.
    delete exported->mutex;
    delete exported;
  };
  e->c.GetAudioInput = [](AudioInputProviderCStruct* self) {
    auto* exported = Self<ExportedAudioInputProvider>(self);
    std::lock_guard<std::mutex> lock(*exported->mutex);
    // One struct is kept for the provider's lifetime and handed to every caller, as callers have
    // no way to free it. While the provider returns no stream, the result is null and the next
    // call asks again.
    if (!exported->audio_input) {
      exported->audio_input =
          MakeAudioInputCStruct(exported->object->GetAudioInput(), ContextOf(self));
    }
    return exported->audio_input;
  };
  e->c.GetCurrentTimeUs = [](AudioInputProviderCStruct* self) {
    return Self<ExportedAudioInputProvider>(self)->object->GetCurrentTimeUs();
  };
  return &e->c;
}

AudioInputProviderWrapper::AudioInputProviderWrapper(AudioInputProviderCStruct* provider)
    : c_(provider) {}

// The stream wrapper goes before the provider struct, because destroying the provider frees the
// stream struct the wrapper points at.
AudioInputProviderWrapper::~AudioInputProviderWrapper() {
  audio_input_.reset();
  c_->destroy(c_);
}

AudioInput* AudioInputProviderWrapper::GetAudioInput() {
  return CachedChild(&mutex_, &audio_input_, [this] { return c_->GetAudioInput(c_); });
}

int64_t AudioInputProviderWrapper::GetCurrentTimeUs() { return c_->GetCurrentTimeUs(c_); }

// ---- AudioInputCStruct ----------------------------------------------------------------

AudioInputCStruct* MakeAudioInputCStruct(AudioInput* input, void* context) {
  if (!input) return nullptr;
  auto* e = NewExported<ExportedAudioInput>(context);
  e->object = input;
  e->c.GetFormat = [](AudioInputCStruct* self, CPlatformAudioFormat* c_format) {
    // Zeroed first, so a stream that writes nothing reports zeros and not stray memory.
    PlatformAudioFormat format{};
    Self<ExportedAudioInput>(self)->object->GetFormat(&format);
    // The fields are given by position: sample rate, encoding, channels. COutputStreamFormat uses
    // another order, so the two can't be filled alike.
    if (c_format) *c_format = {format.sample_rate, format.encoding, format.num_channels};
  };
  e->c.AddObserver = [](AudioInputCStruct* self, AudioInputObserverCStruct* observer) {
    if (!observer) return;
    // Lets the stream see a C++ observer. The object is not kept by this struct; it deletes itself
    // when the stream calls its OnStopped.
    auto* wrapper = new AudioInputObserverWrapper(observer);
    // The only record of which wrapper belongs to |observer|, read back by RemoveObserver. It is
    // set before the stream hears of the observer, so a removal made from inside AddObserver finds
    // it. As there is one slot, an observer struct can be tied to one stream at a time.
    observer->header.peer = wrapper;
    Self<ExportedAudioInput>(self)->object->AddObserver(wrapper);
  };
  e->c.RemoveObserver = [](AudioInputCStruct* self, AudioInputObserverCStruct* observer) {
    if (!observer) return;
    // Null when the observer was not added or its removal has already begun; then nothing is
    // removed.
    auto* wrapper = static_cast<AudioInputObserverWrapper*>(observer->header.peer);
    // Has to come before the removal: OnStopped frees |observer|, so writing to its header
    // afterwards would touch freed memory.
    observer->header.peer = nullptr;
    // The stream ends the wrapper through OnStopped, which also ends |observer|.
    if (wrapper) Self<ExportedAudioInput>(self)->object->RemoveObserver(wrapper);
  };
  return &e->c;
}

// Accepts null, and never deletes the stream.
void FreeAudioInputCStruct(AudioInputCStruct* input) {
  if (input) delete Self<ExportedAudioInput>(input);
}

AudioInputWrapper::AudioInputWrapper(AudioInputCStruct* input) : c_(input) {}

// The struct stays with the provider struct that cached it, so nothing is destroyed here.
AudioInputWrapper::~AudioInputWrapper() = default;

// |c_format| starts at zero, so a struct that fills nothing in yields a zero format. A null
// |format| drops the answer.
void AudioInputWrapper::GetFormat(PlatformAudioFormat* format) {
  CPlatformAudioFormat c_format{};
  c_->GetFormat(c_, &c_format);
  if (format) *format = {c_format.sample_rate, c_format.encoding, c_format.num_channels};
}

// Gives the observer a struct of its own and remembers the pair for RemoveObserver. Adding one
// observer twice makes two structs and two entries.
void AudioInputWrapper::AddObserver(Observer* observer) {
  if (!observer) return;
  // Freed by its own OnStopped, not by this class.
  AudioInputObserverCStruct* c = MakeAudioInputObserverCStruct(observer, ReservedOf(c_));
  {
    // The entry is made before the call, so an observer that removes itself from inside a callback
    // is found.
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.emplace_back(observer, c);
  }
  // Outside the lock: the input may call the observer (OnError) from inside.
  c_->AddObserver(c_, c);
}

// Looks up the struct made by AddObserver and passes it on. From there the path is: the struct's
// RemoveObserver, the stream, OnStopped of the observer wrapper, OnStopped of the struct, and last
// the caller's observer. An unknown or null observer is ignored.
void AudioInputWrapper::RemoveObserver(Observer* observer) {
  AudioInputObserverCStruct* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [observer](const auto& entry) { return entry.first == observer; });
    // For an observer added twice this takes the older entry and leaves the newer one.
    if (it == observers_.end()) return;
    c = it->second;
    observers_.erase(it);
  }
  // Called without the lock, since OnStopped may run inside and the observer may then add or
  // remove observers here. The entry is already erased, as |c| may be freed by the time this
  // returns.
  c_->RemoveObserver(c_, c);
}

// ---- AudioInputObserverCStruct --------------------------------------------------------

AudioInputObserverCStruct* MakeAudioInputObserverCStruct(AudioInput::Observer* observer,
                                                         void* context) {
  if (!observer) return nullptr;
  auto* e = NewExported<ExportedAudioInputObserver>(context);
  // Not owned; the observer must stay alive until its OnStopped has been called.
  e->object = observer;
  e->c.OnAudioData = [](AudioInputObserverCStruct* self, AudioInputBufferCStruct* buffer,
                        int64_t timestamp) {
    if (!buffer) return;
    // A view on the stack for this call. It does not destroy |buffer|, because the sender does so
    // once the call returns; an observer that needs the samples later must copy them.
    const AudioInputBufferWrapper block(buffer, /*destroy_struct=*/false);
    Self<ExportedAudioInputObserver>(self)->object->OnAudioData(block, timestamp);
  };
  e->c.OnError = [](AudioInputObserverCStruct* self, int32_t code) {
    Self<ExportedAudioInputObserver>(self)->object->OnError(code);
  };
  // The last call on this struct. The observer is told first, then the struct is deleted; neither
  // side may use it afterwards.
  e->c.OnStopped = [](AudioInputObserverCStruct* self) {
    auto* exported = Self<ExportedAudioInputObserver>(self);
    exported->object->OnStopped();
    delete exported;
  };
  return &e->c;
}

// Must be created with new, since OnStopped deletes the object.
AudioInputObserverWrapper::AudioInputObserverWrapper(AudioInputObserverCStruct* observer)
    : c_(observer) {}

AudioInputObserverWrapper::~AudioInputObserverWrapper() = default;

void AudioInputObserverWrapper::OnAudioData(const AudioInputBuffer& block, int64_t timestamp) {
  // The buffer interface hands out writable data, so the view needs a non-const
  // object; the receiver gets it for this call only.
  AudioInputBufferCStruct* buffer = MakeAudioInputBufferCStruct(
      const_cast<AudioInputBuffer*>(&block), /*owned=*/false, ReservedOf(c_));
  // The view lets the receiver reach the samples in place, without a copy.
  c_->OnAudioData(c_, buffer, timestamp);
  // Frees the view only, as it was made with |owned| false; the block stays with the caller.
  buffer->destroy(buffer);
}

void AudioInputObserverWrapper::OnError(int32_t code) { c_->OnError(c_, code); }

// |c_| points to freed memory after the first line, and no member may be touched after the second.
void AudioInputObserverWrapper::OnStopped() {
  c_->OnStopped(c_);  // The struct frees itself.
  delete this;
}

// ---- AudioInputBufferCStruct ----------------------------------------------------------

AudioInputBufferCStruct* MakeAudioInputBufferCStruct(AudioInputBuffer* buffer, bool owned,
                                                     void* context) {
  if (!buffer) return nullptr;
  auto* e = NewExported<ExportedAudioInputBuffer>(context);
  e->object = buffer;
  e->owned = owned;
  e->c.destroy = [](AudioInputBufferCStruct* self) {
    auto* exported = Self<ExportedAudioInputBuffer>(self);
    if (exported->owned) delete exported->object;
    delete exported;
  };
  e->c.GetFormat = [](AudioInputBufferCStruct* self, CPlatformAudioFormat* c_format) {
    PlatformAudioFormat format{};
    Self<ExportedAudioInputBuffer>(self)->object->GetFormat(&format);
    if (c_format) *c_format = {format.sample_rate, format.encoding, format.num_channels};
  };
  // Passes on the buffer's own pointer. The memory belongs to the buffer, so it is valid no longer
  // than the buffer is.
  e->c.GetData = [](AudioInputBufferCStruct* self) -> const uint8_t* {
    return Self<ExportedAudioInputBuffer>(self)->object->GetData();
  };
  // Gives write access to the same object, so changes made through the struct are made in the
  // buffer itself and not in a copy.
  e->c.GetWritableData = [](AudioInputBufferCStruct* self) {
    return Self<ExportedAudioInputBuffer>(self)->object->GetWritableData();
  };
  e->c.GetFrameCount = [](AudioInputBufferCStruct* self) {
    return Self<ExportedAudioInputBuffer>(self)->object->GetFrameCount();
  };
  return &e->c;
}

// |destroy_struct| tells who ends the struct: true hands it to this wrapper, false leaves it with
// the sender, as in OnAudioData.
AudioInputBufferWrapper::AudioInputBufferWrapper(AudioInputBufferCStruct* buffer,
                                                 bool destroy_struct)
    : c_(buffer), destroy_struct_(destroy_struct) {}

AudioInputBufferWrapper::~AudioInputBufferWrapper() {
  if (destroy_struct_) c_->destroy(c_);
}

// Const here although the C function takes a non-const struct pointer; constness does not cross
// the boundary.
void AudioInputBufferWrapper::GetFormat(PlatformAudioFormat* format) const {
  CPlatformAudioFormat c_format{};
  c_->GetFormat(c_, &c_format);
  if (format) *format = {c_format.sample_rate, c_format.encoding, c_format.num_channels};
}

const uint8_t* AudioInputBufferWrapper::GetData() const { return c_->GetData(c_); }

uint8_t* AudioInputBufferWrapper::GetWritableData() { return c_->GetWritableData(c_); }

int32_t AudioInputBufferWrapper::GetFrameCount() const { return c_->GetFrameCount(c_); }

// ---- AudioOutputProviderCStruct -------------------------------------------------------

AudioOutputProviderCStruct* MakeAudioOutputProviderCStruct(AudioOutputProvider* provider,
                                                           bool owned, void* context) {
  if (!provider) return nullptr;
  auto* e = NewExported<ExportedAudioOutputProvider>(context);
  e->object = provider;
  e->owned = owned;
  e->mutex = new std::mutex;
  e->c.destroy = [](AudioOutputProviderCStruct* self) {
    auto* exported = Self<ExportedAudioOutputProvider>(self);
    // The provider goes before its cached structs, for the same reason as in the input provider:
    // its streams may still use them while they end.
    ReleaseProvider(exported);
    if (exported->loopback_input) FreeAudioInputCStruct(exported->loopback_input);
    // Frees the struct alone; the volume control belonged to the provider.
    if (exported->volume_control) FreeVolumeControlCStruct(exported->volume_control);
    delete exported->mutex;
    delete exported;
  };
  // Each call makes a new output, and the struct returned owns it: the caller has to destroy it.
  // Null means that no output was made.
  e->c.CreateAudioOutput = [](AudioOutputProviderCStruct* self, int32_t type,
                              const COutputStreamFormat* c_format) {
    OutputStreamFormat format;
    // With a null format the provider gets the default-constructed one. Encoding and type are cast
    // without a range check, so an unknown number reaches the provider as it is.
    if (c_format) {
      format.encoding = static_cast<OutputStreamEncoding>(c_format->encoding);
      format.sample_rate = c_format->sample_rate;
      format.num_channels = c_format->num_channels;
    }
    return MakeAudioOutputCStruct(
        Self<ExportedAudioOutputProvider>(self)->object->CreateAudioOutput(
            static_cast<OutputStreamType>(type), format),
        ContextOf(self));
  };
  e->c.GetSupportedStreamFormats = [](AudioOutputProviderCStruct* self,
                                      ListReserveFunction reserve, Int32ListAddFunction add,
                                      void* user_data) {
    const std::vector<OutputStreamEncoding> encodings =
        Self<ExportedAudioOutputProvider>(self)->object->GetSupportedStreamFormats();
    // The encodings are copied into int32_t values first, since an enum vector can't be handed
    // over as a list of integers. The copy lives until the report is done.
    ReportInt32List(std::vector<int32_t>(encodings.begin(), encodings.end()), reserve, add,
                    user_data);
  };
  e->c.GetLoopbackInput = [](AudioOutputProviderCStruct* self) {
    auto* exported = Self<ExportedAudioOutputProvider>(self);
    std::lock_guard<std::mutex> lock(*exported->mutex);
    // Asks the provider once, even if it has no loopback. GetVolumeControl below asks again for as
    // long as the answer is null.
    if (!exported->loopback_asked) {
      exported->loopback_asked = true;
      exported->loopback_input =
          MakeAudioInputCStruct(exported->object->GetLoopbackInput(), ContextOf(self));
    }
    return exported->loopback_input;
  };
  e->c.ReservedQuery = [](AudioOutputProviderCStruct* self) {
    return ToCBool(Self<ExportedAudioOutputProvider>(self)->object->ReservedQuery());
  };
  e->c.GetVolumeControl = [](AudioOutputProviderCStruct* self) {
    auto* exported = Self<ExportedAudioOutputProvider>(self);
    std::lock_guard<std::mutex> lock(*exported->mutex);
    // The struct is kept and shared as the stream structs are, because callers can't free it.
    if (!exported->volume_control) {
      exported->volume_control =
          MakeVolumeControlCStruct(exported->object->GetVolumeControl(), ContextOf(self));
    }
    return exported->volume_control;
  };
  e->c.RegisterAudioEmittingStateCallback = [](AudioOutputProviderCStruct* self,
                                               CallbackCStruct* callback) {
    Self<ExportedAudioOutputProvider>(self)->object->RegisterAudioEmittingStateCallback(
        WrapCallbackCStruct<bool>(callback));
  };
  return &e->c;
}

AudioOutputProviderWrapper::AudioOutputProviderWrapper(AudioOutputProviderCStruct* provider)
    : c_(provider) {}

// The two child wrappers do not own their structs; those are freed by the destroy call. The
// wrappers go first so that none is left pointing at a freed struct.
AudioOutputProviderWrapper::~AudioOutputProviderWrapper() {
  loopback_input_.reset();
  volume_control_.reset();
  c_->destroy(c_);
}

std::unique_ptr<AudioOutput> AudioOutputProviderWrapper::CreateAudioOutput(
    OutputStreamType type, const OutputStreamFormat& format) {
  // Encoding comes first here and sample rate second, the reverse of CPlatformAudioFormat. The
  // struct is a local, so the receiver has to copy it during the call, as the lambda above does.
  const COutputStreamFormat c_format{format.encoding, format.sample_rate,
                                     format.num_channels};
  AudioOutputCStruct* c = c_->CreateAudioOutput(c_, static_cast<int32_t>(type), &c_format);
  return c ? std::make_unique<AudioOutputWrapper>(c) : nullptr;
}

std::vector<OutputStreamEncoding> AudioOutputProviderWrapper::GetSupportedStreamFormats() {
  std::vector<int32_t> values;
  // |values| travels as the user data of both functions and is filled while the call runs.
  c_->GetSupportedStreamFormats(c_, &Int32ListReserve, &Int32ListAdd, &values);
  std::vector<OutputStreamEncoding> encodings;
  encodings.reserve(values.size());
  for (int32_t value : values) encodings.push_back(static_cast<OutputStreamEncoding>(value));
  return encodings;
}

// A missing loopback is remembered on this side too, so the boundary is crossed once for it.
AudioInput* AudioOutputProviderWrapper::GetLoopbackInput() {
  return AskedOnceChild(&mutex_, &loopback_asked_, &loopback_input_,
                        [this] { return c_->GetLoopbackInput(c_); });
}

bool AudioOutputProviderWrapper::ReservedQuery() { return FromCBool(c_->ReservedQuery(c_)); }

VolumeControl* AudioOutputProviderWrapper::GetVolumeControl() {
  return CachedChild(&mutex_, &volume_control_, [this] { return c_->GetVolumeControl(c_); });
}

// Marked repeating, unlike the done callbacks in this code, because the emitting state can be
// reported more than once.
void AudioOutputProviderWrapper::RegisterAudioEmittingStateCallback(
    EmittingStateCallback callback) {
  c_->RegisterAudioEmittingStateCallback(
      c_, MakeCallbackCStruct(std::move(callback), CallbackKind::kRepeating, ReservedOf(c_)));
}

// ---- AudioOutputCStruct ---------------------------------------------------------------

AudioOutputCStruct* MakeAudioOutputCStruct(std::unique_ptr<AudioOutput> output,
                                           void* context) {
  if (!output) return nullptr;
  auto* e = NewExported<ExportedAudioOutput>(context);
  // Owned from here on; destroy deletes the output together with the struct.
  e->object = output.release();
  e->c.destroy = [](AudioOutputCStruct* self) {
    auto* exported = Self<ExportedAudioOutput>(self);
    delete exported->object;
    delete exported;
  };
  e->c.GetType = [](AudioOutputCStruct* self) {
    return static_cast<int32_t>(Self<ExportedAudioOutput>(self)->object->GetType());
  };
  // Each start gets a delegate wrapper of its own. A null delegate is passed on as null.
  e->c.Start = [](AudioOutputCStruct* self, AudioOutputDelegateCStruct* delegate) {
    // The wrapper lives until the output calls its OnStopped.
    Self<ExportedAudioOutput>(self)->object->Start(
        delegate ? new AudioOutputDelegateWrapper(delegate) : nullptr);
  };
  e->c.Stop = [](AudioOutputCStruct* self) { Self<ExportedAudioOutput>(self)->object->Stop(); };
  return &e->c;
}

AudioOutputWrapper::AudioOutputWrapper(AudioOutputCStruct* output) : c_(output) {}

// Ends the output behind the struct as well, since the struct owns it.
AudioOutputWrapper::~AudioOutputWrapper() { c_->destroy(c_); }

OutputStreamType AudioOutputWrapper::GetType() {
  return static_cast<OutputStreamType>(c_->GetType(c_));
}

// The delegate struct is made anew for each start and frees itself in OnStopped, so |delegate| has
// to live until then. A null delegate makes a null struct.
void AudioOutputWrapper::Start(Delegate* delegate) {
  c_->Start(c_, MakeAudioOutputDelegateCStruct(delegate, ReservedOf(c_)));
}

void AudioOutputWrapper::Stop() { c_->Stop(c_); }

// ---- AudioOutputDelegateCStruct -------------------------------------------------------

AudioOutputDelegateCStruct* MakeAudioOutputDelegateCStruct(AudioOutput::Delegate* delegate,
                                                           void* context) {
  if (!delegate) return nullptr;
  auto* e = NewExported<ExportedAudioOutputDelegate>(context);
  e->object = delegate;
  // |buffer| is the output's own memory, so the delegate writes straight into it. The answer goes
  // back through |done|, which may be kept and run after this call returns.
  e->c.FillBuffer = [](AudioOutputDelegateCStruct* self, uint8_t* buffer, int32_t size,
                       int64_t timestamp, CallbackCStruct* done) {
    // A done the delegate does not keep is destroyed when this call returns.
    Self<ExportedAudioOutputDelegate>(self)->object->FillBuffer(
        buffer, size, timestamp, WrapCallbackCStruct<int32_t>(done));
  };
  e->c.OnEndOfStream = [](AudioOutputDelegateCStruct* self) {
    Self<ExportedAudioOutputDelegate>(self)->object->OnEndOfStream();
  };
  e->c.OnError = [](AudioOutputDelegateCStruct* self, int32_t code) {
    Self<ExportedAudioOutputDelegate>(self)->object->OnError(code);
  };
  // The last call for this start: tell the delegate, then free the struct. The delegate itself is
  // not deleted and can be used for another start.
  e->c.OnStopped = [](AudioOutputDelegateCStruct* self) {
    auto* exported = Self<ExportedAudioOutputDelegate>(self);
    exported->object->OnStopped();
    delete exported;
  };
  return &e->c;
}

// Created with new by the Start lambda and deleted by OnStopped.
AudioOutputDelegateWrapper::AudioOutputDelegateWrapper(AudioOutputDelegateCStruct* delegate)
    : c_(delegate) {}

AudioOutputDelegateWrapper::~AudioOutputDelegateWrapper() = default;

// Only |done| needs converting. It is marked single-shot: one fill request gets one answer.
void AudioOutputDelegateWrapper::FillBuffer(uint8_t* destination, int32_t capacity,
                                            int64_t timestamp, DoneCallback done) {
  c_->FillBuffer(c_, destination, capacity, timestamp,
                 MakeCallbackCStruct(std::move(done), CallbackKind::kSingleShot,
                                     ReservedOf(c_)));
}

void AudioOutputDelegateWrapper::OnEndOfStream() { c_->OnEndOfStream(c_); }

void AudioOutputDelegateWrapper::OnError(int32_t code) { c_->OnError(c_, code); }

// Nothing may touch |c_| or this object afterwards; the output must make no further delegate
// calls.
void AudioOutputDelegateWrapper::OnStopped() {
  c_->OnStopped(c_);  // The struct frees itself.
  delete this;
}

// ---- VolumeControlCStruct -------------------------------------------------------------

VolumeControlCStruct* MakeVolumeControlCStruct(VolumeControl* volume_control, void* context) {
  if (!volume_control) return nullptr;
  auto* e = NewExported<ExportedVolumeControl>(context);
  e->object = volume_control;
  e->c.SetAudioFocus = [](VolumeControlCStruct* self, int32_t type) {
    Self<ExportedVolumeControl>(self)->object->SetAudioFocus(
        static_cast<OutputStreamType>(type));
  };
  // Volumes cross as whole percent in an int32_t. Two float volumes that give the same percent
  // can't be told apart on the other side.
  e->c.GetSystemVolume = [](VolumeControlCStruct* self) {
    return VolumeToPercent(Self<ExportedVolumeControl>(self)->object->GetSystemVolume());
  };
  // |flag| is passed through unchanged; the wrapper fills it with from_volume_command.
  e->c.SetSystemVolume = [](VolumeControlCStruct* self, int32_t percent, int32_t flag) {
    Self<ExportedVolumeControl>(self)->object->SetSystemVolume(PercentToVolume(percent), flag);
  };
  e->c.GetAlarmVolume = [](VolumeControlCStruct* self) {
    return VolumeToPercent(Self<ExportedVolumeControl>(self)->object->GetAlarmVolume());
  };
  e->c.SetAlarmVolume = [](VolumeControlCStruct* self, int32_t percent, int32_t flag) {
    Self<ExportedVolumeControl>(self)->object->SetAlarmVolume(PercentToVolume(percent), flag);
  };
  e->c.IsSystemMuted = [](VolumeControlCStruct* self) {
    return ToCBool(Self<ExportedVolumeControl>(self)->object->IsSystemMuted());
  };
  e->c.SetSystemMuted = [](VolumeControlCStruct* self, int32_t muted) {
    Self<ExportedVolumeControl>(self)->object->SetSystemMuted(FromCBool(muted));
  };
  return &e->c;
}

// Accepts null, and leaves the volume control to its provider.
void FreeVolumeControlCStruct(VolumeControlCStruct* volume_control) {
  if (volume_control) delete Self<ExportedVolumeControl>(volume_control);
}

VolumeControlWrapper::VolumeControlWrapper(VolumeControlCStruct* volume_control)
    : c_(volume_control) {}

// The struct belongs to the output provider struct, so it is not freed here.
VolumeControlWrapper::~VolumeControlWrapper() = default;

void VolumeControlWrapper::SetAudioFocus(OutputStreamType type) {
  c_->SetAudioFocus(c_, static_cast<int32_t>(type));
}

float VolumeControlWrapper::GetSystemVolume() {
  return PercentToVolume(c_->GetSystemVolume(c_));
}

// The value is converted to percent here and back to a float in the lambda, so the volume control
// may receive a slightly different number from |volume|.
void VolumeControlWrapper::SetSystemVolume(float volume, int32_t from_volume_command) {
  c_->SetSystemVolume(c_, VolumeToPercent(volume), from_volume_command);
}

float VolumeControlWrapper::GetAlarmVolume() { return PercentToVolume(c_->GetAlarmVolume(c_)); }

void VolumeControlWrapper::SetAlarmVolume(float volume, int32_t from_volume_command) {
  c_->SetAlarmVolume(c_, VolumeToPercent(volume), from_volume_command);
}

bool VolumeControlWrapper::IsSystemMuted() { return FromCBool(c_->IsSystemMuted(c_)); }

void VolumeControlWrapper::SetSystemMuted(bool muted) {
  c_->SetSystemMuted(c_, ToCBool(muted));
}

// ---- AuthProviderCStruct --------------------------------------------------------------

AuthProviderCStruct* MakeAuthProviderCStruct(AuthProvider* provider, bool owned,
                                             void* context) {
  if (!provider) return nullptr;
  auto* e = NewExported<ExportedAuthProvider>(context);
  e->object = provider;
  e->owned = owned;
  e->c.destroy = [](AuthProviderCStruct* self) {
    auto* exported = Self<ExportedAuthProvider>(self);
    ReleaseProvider(exported);
    delete exported;
  };
  // The string is a temporary that ends with this statement, so the sink has to copy the text
  // before it returns.
  e->c.GetClientId = [](AuthProviderCStruct* self, StringSink sink, void* user_data) {
    SendString(Self<ExportedAuthProvider>(self)->object->GetClientId(), sink, user_data);
  };
  // The list goes out one entry at a time through |add|, so no container type crosses the
  // boundary.
  e->c.GetClientCertificateChain = [](AuthProviderCStruct* self, ListReserveFunction reserve,
                                      StringListAddFunction add, void* user_data) {
    ReportStringList(Self<ExportedAuthProvider>(self)->object->GetClientCertificateChain(),
                     reserve, add, user_data);
  };
  e->c.GetLeafCertificateThumbprint = [](AuthProviderCStruct* self, StringSink sink,
                                         void* user_data) {
    SendString(Self<ExportedAuthProvider>(self)->object->GetLeafCertificateThumbprint(), sink,
               user_data);
  };
  // The claims come as a count and a function that reads them. They are copied into a vector
  // before the provider is called, so the caller's data need not outlive this call even if |done|
  // runs later. This callback carries a number and two strings.
  e->c.CreateCredentialAttestationJwt =
      [](AuthProviderCStruct* self, const char* content, size_t content_size, size_t count,
         StringPairSource source, void* user_data, CallbackCStruct* done) {
        Self<ExportedAuthProvider>(self)->object->CreateCredentialAttestationJwt(
            FromCString(content, content_size),
            ToClaims(ReadStringPairs(count, source, user_data)),
            WrapCallbackCStruct<int, const std::string&, const std::string&>(done));
      };
  // Like the attestation above, but led by a key identifier, and its callback carries a number and
  // one string. The type list has to fit the provider's callback type.
  e->c.CreateCredentialAssertionJwt =
      [](AuthProviderCStruct* self, const char* key, size_t key_size, size_t count,
         StringPairSource source, void* user_data, CallbackCStruct* done) {
        Self<ExportedAuthProvider>(self)->object->CreateCredentialAssertionJwt(
            FromCString(key, key_size), ToClaims(ReadStringPairs(count, source, user_data)),
            WrapCallbackCStruct<int, const std::string&>(done));
      };
  // Has claims only, with no leading string.
  e->c.CreateDeviceAttestationJwt = [](AuthProviderCStruct* self, size_t count,
                                       StringPairSource source, void* user_data,
                                       CallbackCStruct* done) {
    Self<ExportedAuthProvider>(self)->object->CreateDeviceAttestationJwt(
        ToClaims(ReadStringPairs(count, source, user_data)),
        WrapCallbackCStruct<int, const std::string&>(done));
  };
  e->c.RemoveCredentialKey = [](AuthProviderCStruct* self, const char* key, size_t key_size) {
    Self<ExportedAuthProvider>(self)->object->RemoveCredentialKey(FromCString(key, key_size));
  };
  e->c.RemoveAllCredentialKeys = [](AuthProviderCStruct* self) {
    Self<ExportedAuthProvider>(self)->object->RemoveAllCredentialKeys();
  };
  return &e->c;
}

AuthProviderWrapper::AuthProviderWrapper(AuthProviderCStruct* provider) : c_(provider) {}

AuthProviderWrapper::~AuthProviderWrapper() { c_->destroy(c_); }

// The sink writes into |id| during the call; if it is never run, the result is an empty string.
std::string AuthProviderWrapper::GetClientId() {
  std::string id;
  c_->GetClientId(c_, &AssignStringSink, &id);
  return id;
}

// Both list functions get |chain| as user data, so they must be the pair made for a vector of
// strings.
std::vector<std::string> AuthProviderWrapper::GetClientCertificateChain() {
  std::vector<std::string> chain;
  c_->GetClientCertificateChain(c_, &StringListReserve, &StringListAdd, &chain);
  return chain;
}

std::string AuthProviderWrapper::GetLeafCertificateThumbprint() {
  std::string thumbprint;
  c_->GetLeafCertificateThumbprint(c_, &AssignStringSink, &thumbprint);
  return thumbprint;
}

void AuthProviderWrapper::CreateCredentialAttestationJwt(const std::string& content,
                                                         const std::vector<Claim>& claims,
                                                         AttestationJwtCallback done) {
  // A local that the source function reads from. The receiver must therefore read all claims
  // before the call returns, as the lambda above does; only |done| may be used later.
  StringPairList pairs = FromClaims(claims);
  c_->CreateCredentialAttestationJwt(
      c_, content.data(), content.size(), pairs.size(), &StringPairListSource, &pairs,
      MakeCallbackCStruct(std::move(done), CallbackKind::kSingleShot, ReservedOf(c_)));
}

void AuthProviderWrapper::CreateCredentialAssertionJwt(const std::string& key_identifier,
                                                       const std::vector<Claim>& claims,
                                                       JwtCallback done) {
  // Same lifetime rule as in the attestation call: the pairs end when this method returns.
  StringPairList pairs = FromClaims(claims);
  c_->CreateCredentialAssertionJwt(
      c_, key_identifier.data(), key_identifier.size(), pairs.size(), &StringPairListSource,
      &pairs, MakeCallbackCStruct(std::move(done), CallbackKind::kSingleShot, ReservedOf(c_)));
}

void AuthProviderWrapper::CreateDeviceAttestationJwt(const std::vector<Claim>& claims,
                                                     JwtCallback done) {
  // The claims are copied even when there are none; the receiver then gets a count of zero.
  StringPairList pairs = FromClaims(claims);
  c_->CreateDeviceAttestationJwt(
      c_, pairs.size(), &StringPairListSource, &pairs,
      MakeCallbackCStruct(std::move(done), CallbackKind::kSingleShot, ReservedOf(c_)));
}

void AuthProviderWrapper::RemoveCredentialKey(const std::string& key_identifier) {
  c_->RemoveCredentialKey(c_, key_identifier.data(), key_identifier.size());
}

void AuthProviderWrapper::RemoveAllCredentialKeys() { c_->RemoveAllCredentialKeys(c_); }

// ---- FileProviderCStruct --------------------------------------------------------------

FileProviderCStruct* MakeFileProviderCStruct(FileProvider* provider, bool owned,
                                             void* context) {
  if (!provider) return nullptr;
  auto* e = NewExported<ExportedFileProvider>(context);
  e->object = provider;
  e->owned = owned;
  e->c.destroy = [](FileProviderCStruct* self) {
    auto* exported = Self<ExportedFileProvider>(self);
    ReleaseProvider(exported);
    delete exported;
  };
  // No status is returned: whatever the provider gives back, empty or not, goes to the sink.
  e->c.ReadFile = [](FileProviderCStruct* self, const char* path, size_t path_size,
                     StringSink sink, void* user_data) {
    SendString(Self<ExportedFileProvider>(self)->object->ReadFile(FromCString(path, path_size)),
               sink, user_data);
  };
  // Path and content each come with a length, so the end of the content is not left to a
  // terminator.
  e->c.WriteFile = [](FileProviderCStruct* self, const char* path, size_t path_size,
                      const char* content, size_t content_size) {
    return ToCBool(Self<ExportedFileProvider>(self)->object->WriteFile(
        FromCString(path, path_size), FromCString(content, content_size)));
  };
  e->c.ReadSecureFile = [](FileProviderCStruct* self, const char* path, size_t path_size,
                           StringSink sink, void* user_data) {
    // Kept apart from ReadFile all the way through, so the provider can tell the two kinds of
    // storage apart.
    SendString(
        Self<ExportedFileProvider>(self)->object->ReadSecureFile(FromCString(path, path_size)),
        sink, user_data);
  };
  e->c.WriteSecureFile = [](FileProviderCStruct* self, const char* path, size_t path_size,
                            const char* content, size_t content_size) {
    return ToCBool(Self<ExportedFileProvider>(self)->object->WriteSecureFile(
        FromCString(path, path_size), FromCString(content, content_size)));
  };
  // The sink runs whether or not the id is known, so an empty text says nothing by itself; only
  // the returned flag tells a missing resource from an empty one.
  e->c.GetResource = [](FileProviderCStruct* self, int32_t id, StringSink sink,
                        void* user_data) {
    std::string resource;
    const bool found = Self<ExportedFileProvider>(self)->object->GetResource(id, &resource);
    SendString(resource, sink, user_data);  // Also when not found.
    return ToCBool(found);
  };
  e->c.DeleteAllData = [](FileProviderCStruct* self) {
    Self<ExportedFileProvider>(self)->object->DeleteAllData();
  };
  return &e->c;
}

FileProviderWrapper::FileProviderWrapper(FileProviderCStruct* provider) : c_(provider) {}

FileProviderWrapper::~FileProviderWrapper() { c_->destroy(c_); }

// Returns an empty string both for an empty file and when no text was delivered.
std::string FileProviderWrapper::ReadFile(const std::string& path) {
  std::string content;
  c_->ReadFile(c_, path.data(), path.size(), &AssignStringSink, &content);
  return content;
}

bool FileProviderWrapper::WriteFile(const std::string& path, const std::string& content) {
  return FromCBool(c_->WriteFile(c_, path.data(), path.size(), content.data(), content.size()));
}

std::string FileProviderWrapper::ReadSecureFile(const std::string& path) {
  std::string content;
  c_->ReadSecureFile(c_, path.data(), path.size(), &AssignStringSink, &content);
  return content;
}

bool FileProviderWrapper::WriteSecureFile(const std::string& path, const std::string& content) {
  return FromCBool(
      c_->WriteSecureFile(c_, path.data(), path.size(), content.data(), content.size()));
}

bool FileProviderWrapper::GetResource(int id, std::string* out) {
  // Received into a local first, because the sink also runs for an unknown id and would otherwise
  // overwrite |out|.
  std::string resource;
  const bool found = FromCBool(c_->GetResource(c_, id, &AssignStringSink, &resource));
  // The interface leaves |out| untouched for an unknown id.
  if (found && out) *out = std::move(resource);
  // A null |out| can be used to ask only whether the id exists.
  return found;
}

void FileProviderWrapper::DeleteAllData() { c_->DeleteAllData(c_); }

// ---- NetworkProviderCStruct -----------------------------------------------------------

NetworkProviderCStruct* MakeNetworkProviderCStruct(NetworkProvider* provider, bool owned,
                                                   void* context) {
  if (!provider) return nullptr;
  auto* e = NewExported<ExportedNetworkProvider>(context);
  e->object = provider;
  e->owned = owned;
  e->c.destroy = [](NetworkProviderCStruct* self) {
    auto* exported = Self<ExportedNetworkProvider>(self);
    ReleaseProvider(exported);
    delete exported;
  };
  e->c.GetConnectivityState = [](NetworkProviderCStruct* self) {
    return static_cast<int32_t>(
        Self<ExportedNetworkProvider>(self)->object->GetConnectivityState());
  };
  // Makes a new struct on each call, which the caller must destroy; it does not own the responder.
  // A network without a responder gives null.
  e->c.GetMdnsResponder = [](NetworkProviderCStruct* self) {
    return MakeMdnsResponderCStruct(
        Self<ExportedNetworkProvider>(self)->object->GetMdnsResponder(), ContextOf(self));
  };
  return &e->c;
}

NetworkProviderWrapper::NetworkProviderWrapper(NetworkProviderCStruct* provider)
    : c_(provider) {}

// The responder wrapper destroys its own struct, and has to do so before the network provider
// behind it may be deleted.
NetworkProviderWrapper::~NetworkProviderWrapper() {
  mdns_responder_.reset();
  c_->destroy(c_);
}

ConnectivityState NetworkProviderWrapper::GetConnectivityState() {
  return static_cast<ConnectivityState>(c_->GetConnectivityState(c_));
}

// Asked once, so a null answer holds for the lifetime of this wrapper. It also means that only one
// responder struct is ever made through it.
MdnsResponder* NetworkProviderWrapper::GetMdnsResponder() {
  return AskedOnceChild(&mutex_, &mdns_responder_asked_, &mdns_responder_,
                        [this] { return c_->GetMdnsResponder(c_); });
}

// ---- MdnsResponderCStruct -------------------------------------------------------------

MdnsResponderCStruct* MakeMdnsResponderCStruct(MdnsResponder* responder, void* context) {
  if (!responder) return nullptr;
  auto* e = NewExported<ExportedMdnsResponder>(context);
  e->object = responder;
  e->c.destroy = [](MdnsResponderCStruct* self) { delete Self<ExportedMdnsResponder>(self); };
  e->c.AddService = [](MdnsResponderCStruct* self, const char* type, size_t type_size,
                       const char* name, size_t name_size, int32_t port, const char* txt,
                       size_t txt_size, CallbackCStruct* done) {
    // The port travels as int32_t and is narrowed here. The wrapper starts from a uint16_t, so 443
    // arrives as 443 and nothing is lost; a direct caller has to stay within 0 to 65535.
    Self<ExportedMdnsResponder>(self)->object->AddService(
        FromCString(type, type_size), FromCString(name, name_size), static_cast<uint16_t>(port),
        FromCString(txt, txt_size), WrapCallbackCStruct<int32_t, const std::string&>(done));
  };
  e->c.RemoveService = [](MdnsResponderCStruct* self, const char* type, size_t type_size,
                          const char* name, size_t name_size) {
    Self<ExportedMdnsResponder>(self)->object->RemoveService(FromCString(type, type_size),
                                                             FromCString(name, name_size));
  };
  // The service is named by the same type and name as in AddService; only the record text is
  // replaced in the call.
  e->c.UpdateTxtRecord = [](MdnsResponderCStruct* self, const char* type, size_t type_size,
                            const char* name, size_t name_size, const char* txt,
                            size_t txt_size, CallbackCStruct* done) {
    Self<ExportedMdnsResponder>(self)->object->UpdateTxtRecord(
        FromCString(type, type_size), FromCString(name, name_size), FromCString(txt, txt_size),
        WrapCallbackCStruct<int32_t, const std::string&>(done));
  };
  return &e->c;
}

MdnsResponderWrapper::MdnsResponderWrapper(MdnsResponderCStruct* responder) : c_(responder) {}

// Frees the struct that GetMdnsResponder made; the responder itself lives on.
MdnsResponderWrapper::~MdnsResponderWrapper() { c_->destroy(c_); }

// The strings have to last only for the call, as the receiver copies them; |done| moves into a
// struct of its own and can outlive it.
void MdnsResponderWrapper::AddService(const std::string& service_type,
                                      const std::string& instance_name, uint16_t port,
                                      const std::string& txt_record, MdnsResultCallback done) {
  c_->AddService(c_, service_type.data(), service_type.size(), instance_name.data(),
                 instance_name.size(), port, txt_record.data(), txt_record.size(),
                 MakeCallbackCStruct(std::move(done), CallbackKind::kSingleShot, ReservedOf(c_)));
}

void MdnsResponderWrapper::RemoveService(const std::string& service_type,
                                         const std::string& instance_name) {
  c_->RemoveService(c_, service_type.data(), service_type.size(), instance_name.data(),
                    instance_name.size());
}

void MdnsResponderWrapper::UpdateTxtRecord(const std::string& service_type,
                                           const std::string& instance_name,
                                           const std::string& txt_record,
                                           MdnsResultCallback done) {
  c_->UpdateTxtRecord(
      c_, service_type.data(), service_type.size(), instance_name.data(), instance_name.size(),
      txt_record.data(), txt_record.size(),
      MakeCallbackCStruct(std::move(done), CallbackKind::kSingleShot, ReservedOf(c_)));
}

// ---- SystemProviderCStruct ------------------------------------------------------------

SystemProviderCStruct* MakeSystemProviderCStruct(SystemProvider* provider, bool owned,
                                                 void* context) {
  if (!provider) return nullptr;
  auto* e = NewExported<ExportedSystemProvider>(context);
  e->object = provider;
  e->owned = owned;
  e->c.destroy = [](SystemProviderCStruct* self) {
    auto* exported = Self<ExportedSystemProvider>(self);
    ReleaseProvider(exported);
    delete exported;
  };
  e->c.IsMicMuted = [](SystemProviderCStruct* self) {
    return ToCBool(Self<ExportedSystemProvider>(self)->object->IsMicMuted());
  };
  // The callback carries no arguments, so it announces a change without telling the new state.
  e->c.RegisterMicStateObserver = [](SystemProviderCStruct* self, CallbackCStruct* callback) {
    Self<ExportedSystemProvider>(self)->object->RegisterMicStateObserver(
        WrapCallbackCStruct<>(callback));
  };
  // Makes a new struct on each call, which the caller has to destroy; null when there is no power
  // delegate.
  e->c.GetPowerDelegate = [](SystemProviderCStruct* self) {
    return MakeSystemProviderChildCStruct(
        Self<ExportedSystemProvider>(self)->object->GetPowerDelegate(), ContextOf(self));
  };
  e->c.GetBatteryState = [](SystemProviderCStruct* self, int32_t* state, int32_t* level) {
    BatteryState battery;
    const bool known = Self<ExportedSystemProvider>(self)->object->GetBatteryState(&battery);
    // Both values are written even when the state is not known, so the caller must look at the
    // returned flag before using them. Either pointer may be null.
    if (state) *state = battery.state;
    if (level) *level = battery.level;
    return ToCBool(known);
  };
  e->c.SetTimeZoneAndLocale = [](SystemProviderCStruct* self, const char* zone,
                                 size_t zone_size, const char* locale, size_t locale_size) {
    Self<ExportedSystemProvider>(self)->object->SetTimeZoneAndLocale(
        FromCString(zone, zone_size), FromCString(locale, locale_size));
  };
  // |mode| passes through unread; the result comes back through |done| as one string.
  e->c.ProcessAuthData = [](SystemProviderCStruct* self, int32_t mode, const char* data,
                            size_t data_size, CallbackCStruct* done) {
    Self<ExportedSystemProvider>(self)->object->ProcessAuthData(
        mode, FromCString(data, data_size), WrapCallbackCStruct<const std::string&>(done));
  };
  return &e->c;
}

SystemProviderWrapper::SystemProviderWrapper(SystemProviderCStruct* provider) : c_(provider) {}

// The power delegate's struct is destroyed while the system provider it came from still exists.
SystemProviderWrapper::~SystemProviderWrapper() {
  power_delegate_.reset();
  c_->destroy(c_);
}

bool SystemProviderWrapper::IsMicMuted() { return FromCBool(c_->IsMicMuted(c_)); }

// Marked repeating, since the microphone state can change many times after one registration.
void SystemProviderWrapper::RegisterMicStateObserver(PortableCallback<> callback) {
  c_->RegisterMicStateObserver(
      c_, MakeCallbackCStruct(std::move(callback), CallbackKind::kRepeating, ReservedOf(c_)));
}

// The first answer is final, null included.
SystemProviderChild* SystemProviderWrapper::GetPowerDelegate() {
  return AskedOnceChild(&mutex_, &power_delegate_asked_, &power_delegate_,
                        [this] { return c_->GetPowerDelegate(c_); });
}

bool SystemProviderWrapper::GetBatteryState(BatteryState* battery) {
  // Received into locals, since the other side writes its values even for an unknown state.
  int32_t state = 0;
  int32_t level = 0;
  const bool known = FromCBool(c_->GetBatteryState(c_, &state, &level));
  // The interface leaves |battery| untouched when the state is not known.
  if (known && battery) {
    // Any nonzero state is reduced to 1: a 3 from the other side is stored as 1, a 0 stays 0. The
    // level is taken over unchanged.
    battery->state = state != 0 ? 1 : 0;
    battery->level = level;
  }
  return known;
}

void SystemProviderWrapper::SetTimeZoneAndLocale(const std::string& time_zone,
                                                 const std::string& locale) {
  c_->SetTimeZoneAndLocale(c_, time_zone.data(), time_zone.size(), locale.data(),
                           locale.size());
}

// |data| is passed with its length and need only last for the call; |done| may run later and is
// marked single-shot.
void SystemProviderWrapper::ProcessAuthData(int mode, const std::string& data,
                                            PortableCallback<const std::string&> done) {
  c_->ProcessAuthData(
      c_, mode, data.data(), data.size(),
      MakeCallbackCStruct(std::move(done), CallbackKind::kSingleShot, ReservedOf(c_)));
}

// ---- SystemProviderChildCStruct -------------------------------------------------------

SystemProviderChildCStruct* MakeSystemProviderChildCStruct(SystemProviderChild* child,
                                                           void* context) {
  if (!child) return nullptr;
  auto* e = NewExported<ExportedSystemProviderChild>(context);
  // Borrowed from the system provider, so the struct must not be used after that provider is gone.
  e->object = child;
  e->c.destroy = [](SystemProviderChildCStruct* self) {
    delete Self<ExportedSystemProviderChild>(self);
  };
  // Both times and the returned number pass through unchanged; only the callback is converted.
  e->c.ScheduleWakeUp = [](SystemProviderChildCStruct* self, int64_t delay_ms,
                           int64_t companion_ms, CallbackCStruct* callback) {
    return Self<ExportedSystemProviderChild>(self)->object->ScheduleWakeUp(
        delay_ms, companion_ms, WrapCallbackCStruct<>(callback));
  };
  e->c.UnusedOperation1 = [](SystemProviderChildCStruct* self) {
    Self<ExportedSystemProviderChild>(self)->object->UnusedOperation1();
  };
  e->c.AcquirePowerLock = [](SystemProviderChildCStruct* self) {
    Self<ExportedSystemProviderChild>(self)->object->AcquirePowerLock();
  };
  e->c.ReleasePowerLock = [](SystemProviderChildCStruct* self) {
    Self<ExportedSystemProviderChild>(self)->object->ReleasePowerLock();
  };
  return &e->c;
}

SystemProviderChildWrapper::SystemProviderChildWrapper(SystemProviderChildCStruct* child)
    : c_(child) {}

// Frees the struct made by GetPowerDelegate and leaves the delegate itself.
SystemProviderChildWrapper::~SystemProviderChildWrapper() { c_->destroy(c_); }

// Marked single-shot, so a caller that wants a further wake-up has to schedule it anew.
int64_t SystemProviderChildWrapper::ScheduleWakeUp(int64_t delay_ms, int64_t companion_ms,
                                                   PortableCallback<> callback) {
  return c_->ScheduleWakeUp(
      c_, delay_ms, companion_ms,
      MakeCallbackCStruct(std::move(callback), CallbackKind::kSingleShot, ReservedOf(c_)));
}

void SystemProviderChildWrapper::UnusedOperation1() { c_->UnusedOperation1(c_); }

// No count is kept here: each call is passed on, so pairing it with ReleasePowerLock is up to the
// caller.
void SystemProviderChildWrapper::AcquirePowerLock() { c_->AcquirePowerLock(c_); }

void SystemProviderChildWrapper::ReleasePowerLock() { c_->ReleasePowerLock(c_); }

}  // namespace vocari
