/*
 * Cuts text at separator characters. SplitStringPiece does the work and returns views, so the
 * input's characters must outlive them; SplitString copies each view into a string of its own.
 */
#include "base/strings/string_split.h"

#include "base/strings/string_util.h"

namespace base {

std::vector<std::string_view> SplitStringPiece(std::string_view input,
                                               std::string_view separators,
                                               WhitespaceHandling whitespace,
                                               SplitResult result_type) {
  std::vector<std::string_view> pieces;
  // Without this, empty input would give one empty piece under SPLIT_WANT_ALL.
  if (input.empty()) return pieces;
  size_t start = 0;
  while (true) {
    const size_t end = input.find_first_of(separators, start);
    std::string_view piece =
        input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (whitespace == TRIM_WHITESPACE) piece = TrimWhitespaceASCII(piece, TRIM_ALL);
    // Tested after trimming, so a piece of white space alone counts as empty.
    if (result_type == SPLIT_WANT_ALL || !piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    // May equal input.size(), as after "a,"; the next round then yields the empty last piece.
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string> SplitString(std::string_view input, std::string_view separators,
                                     WhitespaceHandling whitespace, SplitResult result_type) {
  std::vector<std::string> out;
  for (std::string_view piece : SplitStringPiece(input, separators, whitespace, result_type)) {
    out.emplace_back(piece);
  }
  return out;
}

}  // namespace base
