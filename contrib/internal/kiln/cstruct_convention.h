// The C++ side of the boundary convention of cstructs.h: the value conversions, the
// `CallbackCStruct` builder and the forwarder that presents a received callback
// struct as a `PortableCallback`.
//
// Everything here runs on the calling thread and keeps no state of its own.
#ifndef CONTRIB_INTERNAL_KILN_CSTRUCT_CONVENTION_H_
#define CONTRIB_INTERNAL_KILN_CSTRUCT_CONVENTION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "contrib/internal/kiln/cstructs.h"
#include "contrib/platform/portable_callback.h"

namespace vocari {

// ---- Header -----------------------------------------------------------------------

// Writes {kCStructTag, 0, context, 0}.
void InitCStructHeader(CStructHeader* header, void* context);
// The context of a struct built for an object that travels through |received|: its
// `reserved` word, widened to a pointer.
void* ContextFromReserved(const CStructHeader& received);

// ---- Values -----------------------------------------------------------------------

// A (data, size) argument; size 0 is the empty string whatever |data| is.
inline std::string FromCString(const char* data, size_t size) {
  return size == 0 ? std::string() : std::string(data, size);
}
inline int32_t ToCBool(bool value) { return value ? 1 : 0; }
inline bool FromCBool(int32_t value) { return value != 0; }

// The volume times 100, truncated toward zero. Not finite: 0; beyond the int32 range:
// saturated.
int32_t VolumeToPercent(float volume);
float PercentToVolume(int32_t percent);

// The fraction times 2^32, truncated. Below 0 or NaN: 0; 1.0 and above: 0xFFFFFFFF.
uint32_t FractionToFixedPoint(float fraction);
float FixedPointToFraction(uint32_t fixed);

// A StringSink that assigns the delivered bytes to the std::string |user_data|.
void AssignStringSink(const char* data, size_t size, void* user_data);
// Hands |value| to |sink| (once).
inline void SendString(const std::string& value, StringSink sink, void* user_data) {
  if (sink) sink(value.data(), value.size(), user_data);
}

// A list argument of 32-bit ints.
std::vector<int32_t> FromCInt32List(const int32_t* data, size_t count);

// List results: reported through reserve (once, with the count) and add (once per
// element, in order).
void ReportInt32List(const std::vector<int32_t>& list, ListReserveFunction reserve,
                     Int32ListAddFunction add, void* user_data);
void ReportStringList(const std::vector<std::string>& list, ListReserveFunction reserve,
                      StringListAddFunction add, void* user_data);
// Reserve and add functions that grow the std::vector<int32_t> / std::vector<std::string>
// |user_data|.
void Int32ListReserve(size_t count, void* user_data);
void Int32ListAdd(const int32_t* element, void* user_data);
void StringListReserve(size_t count, void* user_data);
void StringListAdd(const StringView* element, void* user_data);

// A list of string pairs as an argument.
using StringPairList = std::vector<std::pair<std::string, std::string>>;
// Asks |source| for 0 .. count - 1 in order, copying each pair before the next.
StringPairList ReadStringPairs(size_t count, StringPairSource source, void* user_data);
// A StringPairSource over the `const StringPairList*` |user_data|.
void StringPairListSource(void* user_data, size_t index, StringPairView* pair);

// ---- Callbacks --------------------------------------------------------------------

enum class CallbackKind { kSingleShot, kRepeating };

namespace cstruct_internal {

void FreeCallbackCStruct(CallbackCStruct* self);
// `free` of a forwarded callback: the callback struct's destroy.
void DestroyCallbackCStructData(void* callback_struct);

// Runs the builder's private run function with C++ values; clears and frees a
// single-shot callback after its run.
template <CallbackKind kKind, typename... Args>
void RunPrivate(CallbackCStruct* self, Args... args) {
  if (!self->run_fn) return;
  using Run = void (*)(void*, Args...);
  const Run run = reinterpret_cast<Run>(self->run_fn);
  if (kKind == CallbackKind::kRepeating) {
    run(self->data, args...);
    return;
  }
  // Cleared before the call, so a callback that reaches its own struct finds it spent.
  void* const data = self->data;
  void (*const free_fn)(void*) = self->free_fn;
  self->data = nullptr;
  self->run_fn = nullptr;
  self->free_fn = nullptr;
  run(data, args...);
  if (data && free_fn) free_fn(data);
}

// How a callback's C++ values cross: the C form of `run` that the builder installs,
// and the forwarder that calls a received struct's `run`.
template <typename... Args>
struct CallbackForm;

template <>
struct CallbackForm<> {
  template <CallbackKind kKind>
  static void Run(CallbackCStruct* self) {
    RunPrivate<kKind>(self);
  }
  static void Forward(void* data) {
    auto* self = static_cast<CallbackCStruct*>(data);
    reinterpret_cast<CallbackRunNoValues>(self->run)(self);
  }
};

template <>
struct CallbackForm<int32_t> {
  template <CallbackKind kKind>
  static void Run(CallbackCStruct* self, int32_t value) {
    RunPrivate<kKind, int32_t>(self, value);
  }
  static void Forward(void* data, int32_t value) {
    auto* self = static_cast<CallbackCStruct*>(data);
    reinterpret_cast<CallbackRunInt>(self->run)(self, value);
  }
};

template <>
struct CallbackForm<bool> {
  template <CallbackKind kKind>
  static void Run(CallbackCStruct* self, int32_t value) {
    RunPrivate<kKind, bool>(self, FromCBool(value));
  }
  static void Forward(void* data, bool value) {
    auto* self = static_cast<CallbackCStruct*>(data);
    reinterpret_cast<CallbackRunInt>(self->run)(self, ToCBool(value));
  }
};

template <>
struct CallbackForm<const std::string&> {
  template <CallbackKind kKind>
  static void Run(CallbackCStruct* self, const char* data, size_t size) {
    RunPrivate<kKind, const std::string&>(self, FromCString(data, size));
  }
  static void Forward(void* data, const std::string& value) {
    auto* self = static_cast<CallbackCStruct*>(data);
    reinterpret_cast<CallbackRunString>(self->run)(self, value.data(), value.size());
  }
};

template <>
struct CallbackForm<int32_t, const std::string&> {
  template <CallbackKind kKind>
  static void Run(CallbackCStruct* self, int32_t value, const char* data, size_t size) {
    RunPrivate<kKind, int32_t, const std::string&>(self, value, FromCString(data, size));
  }
  static void Forward(void* data, int32_t value, const std::string& text) {
    auto* self = static_cast<CallbackCStruct*>(data);
    reinterpret_cast<CallbackRunIntString>(self->run)(self, value, text.data(), text.size());
  }
};

template <>
struct CallbackForm<int32_t, const std::string&, const std::string&> {
  template <CallbackKind kKind>
  static void Run(CallbackCStruct* self, int32_t value, const char* first_data,
                  size_t first_size, const char* second_data, size_t second_size) {
    RunPrivate<kKind, int32_t, const std::string&, const std::string&>(
        self, value, FromCString(first_data, first_size),
        FromCString(second_data, second_size));
  }
  static void Forward(void* data, int32_t value, const std::string& first,
                      const std::string& second) {
    auto* self = static_cast<CallbackCStruct*>(data);
    reinterpret_cast<CallbackRunIntStringString>(self->run)(
        self, value, first.data(), first.size(), second.data(), second.size());
  }
};

}  // namespace cstruct_internal

// Builds a callback struct that takes over |callback|'s three pointers (|callback| is
// left empty). Its `run` follows |kind|; its `destroy` frees the data if still held.
// A null |callback| gives a struct whose run does nothing.
template <typename... Args>
CallbackCStruct* MakeCallbackCStruct(PortableCallback<Args...> callback, CallbackKind kind,
                                     void* context) {
  using Form = cstruct_internal::CallbackForm<Args...>;
  auto* self = new CallbackCStruct{};
  InitCStructHeader(&self->header, context);
  self->destroy = &cstruct_internal::FreeCallbackCStruct;
  self->run = kind == CallbackKind::kRepeating
                  ? reinterpret_cast<CStructFunction>(
                        &Form::template Run<CallbackKind::kRepeating>)
                  : reinterpret_cast<CStructFunction>(
                        &Form::template Run<CallbackKind::kSingleShot>);
  self->data = callback.data;
  self->run_fn = reinterpret_cast<CStructFunction>(callback.run);
  self->free_fn = callback.free;
  callback.data = nullptr;
  callback.run = nullptr;
  callback.free = nullptr;
  return self;
}

// Presents a received callback struct as a `PortableCallback` whose data is the struct,
// whose run calls the struct's `run` and whose free is the struct's `destroy`. So
// the struct is destroyed exactly once: when the callback is run single-shot, or when
// its holder drops it. NULL gives an empty callback.
template <typename... Args>
PortableCallback<Args...> WrapCallbackCStruct(CallbackCStruct* received) {
  if (!received) return PortableCallback<Args...>();
  return PortableCallback<Args...>(received, &cstruct_internal::CallbackForm<Args...>::Forward,
                                   &cstruct_internal::DestroyCallbackCStructData);
}

}  // namespace vocari

#endif  // CONTRIB_INTERNAL_KILN_CSTRUCT_CONVENTION_H_
