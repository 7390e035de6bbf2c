// Turns the relaxed JSON of hand-written configuration texts into strict JSON: removes
// "//" comments and the commas that stand before a closing brace. A plain function;
// any thread.
#ifndef BASE_JSON_JSON_COMMENT_STRIP_H_
#define BASE_JSON_JSON_COMMENT_STRIP_H_

#include <string>
#include <string_view>

namespace base {

// Two passes over the text, both aware of string literals (a '"' opens or closes one
// unless a backslash escapes it, and "\\" is an escaped backslash):
//   1. Outside strings, "//" starts a comment that runs up to, not including, the next
//      line feed (or to the end of the text); the comment is removed, the line feed
//      kept.
//   2. Outside strings, a ',' whose next character other than white space (space, tab,
//      line feed, vertical tab, form feed, carriage return) is '}' is removed. A comma
//      before ']' is kept, so a list that ends in a comma still fails to parse.
// Everything else is copied unchanged, so a text without comments or trailing commas
// comes out as it went in. The text need not be valid JSON; the parser judges it.
std::string StripJsonCommentsAndTrailingCommas(std::string_view text);

}  // namespace base

#endif  // BASE_JSON_JSON_COMMENT_STRIP_H_
