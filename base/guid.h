// Random (version 4) GUIDs as text. Plain functions; any thread.
#ifndef BASE_GUID_H_
#define BASE_GUID_H_

#include <string>
#include <string_view>

namespace base {

// A new random GUID, lower-case, in the 8-4-4-4-12 form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b).
std::string GenerateGUID();

// True for 36 characters in the 8-4-4-4-12 form with hex digits of either case.
// Version and variant bits are not checked.
bool IsValidGUID(std::string_view guid);

}  // namespace base

#endif  // BASE_GUID_H_
