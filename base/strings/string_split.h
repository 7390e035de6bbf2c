// Splitting a text at any of a set of separator characters. Plain functions; any thread.
#ifndef BASE_STRINGS_STRING_SPLIT_H_
#define BASE_STRINGS_STRING_SPLIT_H_

#include <string>
#include <string_view>
#include <vector>

namespace base {

enum WhitespaceHandling {
  KEEP_WHITESPACE,
  TRIM_WHITESPACE,  // ASCII white space is trimmed from both ends of every piece.
};

enum SplitResult {
  SPLIT_WANT_ALL,       // Every piece, empty ones included.
  SPLIT_WANT_NONEMPTY,  // Pieces that are empty (after trimming) are dropped.
};

// Splits |input| at every character that occurs in |separators|. An empty |input|
// gives no pieces; "a,,b" split at "," gives "a", "", "b" with SPLIT_WANT_ALL.
std::vector<std::string> SplitString(std::string_view input, std::string_view separators,
                                     WhitespaceHandling whitespace, SplitResult result_type);

// The same, as views into |input|.
std::vector<std::string_view> SplitStringPiece(std::string_view input,
                                               std::string_view separators,
                                               WhitespaceHandling whitespace,
                                               SplitResult result_type);

}  // namespace base

#endif  // BASE_STRINGS_STRING_SPLIT_H_
