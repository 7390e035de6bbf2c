// Percent-encoding for query values and form fields. Plain functions; any thread.
#ifndef BASE_STRINGS_ESCAPE_H_
#define BASE_STRINGS_ESCAPE_H_

#include <string>
#include <string_view>

namespace base {

// Every byte outside the unreserved set A-Z a-z 0-9 "-._~" written as %XX (upper-case
// hex); unreserved bytes are kept. Safe for any query value or form field: the result
// can no longer end a value, start another one or cut the URL short.
std::string EscapeUnreserved(std::string_view text);
// The same, appended to |*out|.
void AppendEscapedUnreserved(std::string_view text, std::string* out);

}  // namespace base

#endif  // BASE_STRINGS_ESCAPE_H_
