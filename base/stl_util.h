// Small container helpers. Header-only; any thread.
#ifndef BASE_STL_UTIL_H_
#define BASE_STL_UTIL_H_

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

namespace base {

namespace internal {

template <typename Container, typename Key, typename = void>
struct HasFindWithKey : std::false_type {};

template <typename Container, typename Key>
struct HasFindWithKey<Container, Key,
                      std::void_t<decltype(std::declval<const Container&>().find(
                                               std::declval<const Key&>()) ==
                                           std::declval<const Container&>().end())>>
    : std::true_type {};

}  // namespace internal

// True when |container| holds |key|: looked up with find() for associative containers
// and by linear search for sequences.
template <typename Container, typename Key>
bool ContainsKey(const Container& container, const Key& key) {
  if constexpr (internal::HasFindWithKey<Container, Key>::value) {
    return container.find(key) != container.end();
  } else {
    return std::find(std::begin(container), std::end(container), key) != std::end(container);
  }
}

}  // namespace base

#endif  // BASE_STL_UTIL_H_
