/*
 * Converts values between C++ types and the plain structs, numbers and callbacks of a C interface.
 * Lists go out through Report functions, which push elements into a reserve and an add callback;
 * the matching Reserve and Add functions collect them into a vector passed as |user_data|. String
 * pairs go the other way round: the reader pulls each one by index from a source callback. Since
 * |user_data| is untyped, each callback must be paired with the exact container type it casts to.
 */
#include "contrib/internal/kiln/cstruct_convention.h"

#include <cmath>
#include <limits>

namespace vocari {

void InitCStructHeader(CStructHeader* header, void* context) {
  header->tag = kCStructTag;
  header->reserved = 0;
  header->context = context;
  header->peer = nullptr;
}

void* ContextFromReserved(const CStructHeader& received) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(received.reserved));
}

int32_t VolumeToPercent(float volume) {
  // A float-to-int conversion of NaN, an infinity or an out-of-range value is
  // undefined, so those are decided before the conversion.
  const double percent = static_cast<double>(volume) * 100.0;
  // Scaling a finite float by 100 cannot overflow a double, so this catches just NaN and infinite
  // volumes; they give 0 and are not clamped.
  if (!std::isfinite(percent)) return 0;
  if (percent >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (percent <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(percent);  // Truncates toward zero.
}

float PercentToVolume(int32_t percent) { return static_cast<float>(percent / 100.0); }

// Scales by 2^32, so 0.5 becomes 0x80000000.
uint32_t FractionToFixedPoint(float fraction) {
  // Written so that NaN fails the first test.
  if (!(fraction > 0.0f)) return 0;
  // 1.0 would scale to 4294967296, one more than a uint32_t holds, so it saturates.
  if (fraction >= 1.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(static_cast<double>(fraction) * 4294967296.0);
}

// 0x80000000 gives 0.5, and 0xFFFFFFFF rounds to 1.0f, so a saturated 1.0 survives the round trip.
float FixedPointToFraction(uint32_t fixed) {
  return static_cast<float>(static_cast<double>(fixed) * (1.0 / 4294967296.0));
}

void AssignStringSink(const char* data, size_t size, void* user_data) {
  static_cast<std::string*>(user_data)->assign(FromCString(data, size));
}

std::vector<int32_t> FromCInt32List(const int32_t* data, size_t count) {
  if (count == 0 || !data) return {};
  return std::vector<int32_t>(data, data + count);
}

void ReportInt32List(const std::vector<int32_t>& list, ListReserveFunction reserve,
                     Int32ListAddFunction add, void* user_data) {
  // Called even for an empty list, and before any add, so a receiver learns the size first; either
  // callback may be null.
  if (reserve) reserve(list.size(), user_data);
  if (!add) return;
  for (const int32_t& element : list) add(&element, user_data);
}

void ReportStringList(const std::vector<std::string>& list, ListReserveFunction reserve,
                      StringListAddFunction add, void* user_data) {
  if (reserve) reserve(list.size(), user_data);
  if (!add) return;
  for (const std::string& element : list) {
    // The view lives for one iteration and points into |list|, so a receiver must copy the text
    // during the call.
    const StringView view{element.data(), element.size()};
    add(&view, user_data);
  }
}

void Int32ListReserve(size_t count, void* user_data) {
  static_cast<std::vector<int32_t>*>(user_data)->reserve(count);
}

void Int32ListAdd(const int32_t* element, void* user_data) {
  static_cast<std::vector<int32_t>*>(user_data)->push_back(*element);
}

void StringListReserve(size_t count, void* user_data) {
  static_cast<std::vector<std::string>*>(user_data)->reserve(count);
}

void StringListAdd(const StringView* element, void* user_data) {
  static_cast<std::vector<std::string>*>(user_data)->push_back(
      FromCString(element->data, element->size));
}

StringPairList ReadStringPairs(size_t count, StringPairSource source, void* user_data) {
  StringPairList pairs;
  if (!source) return pairs;
  for (size_t i = 0; i < count; ++i) {
    // A fresh view per index keeps a source that writes nothing from repeating the previous pair.
    StringPairView view{};
    source(user_data, i, &view);
    pairs.emplace_back(FromCString(view.first_data, view.first_size),
                       FromCString(view.second_data, view.second_size));
  }
  return pairs;
}

// Source counterpart of ReadStringPairs. The pointers handed out refer to the list's own strings,
// so the list must stay alive and unchanged while they are read.
void StringPairListSource(void* user_data, size_t index, StringPairView* pair) {
  const auto& list = *static_cast<const StringPairList*>(user_data);
  if (index >= list.size()) {
    *pair = StringPairView{};
    return;
  }
  const auto& element = list[index];
  pair->first_data = element.first.data();
  pair->first_size = element.first.size();
  pair->second_data = element.second.data();
  pair->second_size = element.second.size();
}

namespace cstruct_internal {

// |self| must come from new. Its data is released first, and only if both the data and a free
// function are set.
void FreeCallbackCStruct(CallbackCStruct* self) {
  if (self->data && self->free_fn) self->free_fn(self->data);
  delete self;
}

// Takes an untyped pointer and leaves the cleanup to the function stored in the struct itself.
void DestroyCallbackCStructData(void* callback_struct) {
  auto* self = static_cast<CallbackCStruct*>(callback_struct);
  self->destroy(self);
}

}  // namespace cstruct_internal

}  // namespace vocari
