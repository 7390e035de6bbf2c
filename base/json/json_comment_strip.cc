#include "base/json/json_comment_strip.h"

#include "base/strings/string_util.h"

namespace base {

namespace {

// Copies the string literal that starts at text[*i] (a '"') to |out| and moves |*i| to
// its last character. An escape always takes the character after the backslash, so
// "\\" ends with the backslash pair and the quote after it closes the literal. An
// unterminated literal runs to the end of the text.
void CopyStringLiteral(std::string_view text, size_t* i, std::string* out) {
  size_t j = *i;
  out->push_back(text[j++]);
  while (j < text.size()) {
    const char c = text[j];
    out->push_back(c);
    if (c == '\\' && j + 1 < text.size()) {
      out->push_back(text[j + 1]);
      j += 2;
      continue;
    }
    if (c == '"') break;
    ++j;
  }
  *i = j < text.size() ? j : text.size() - 1;
}

std::string StripComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      CopyStringLiteral(text, &i, &out);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const size_t line_feed = text.find('\n', i);
      if (line_feed == std::string_view::npos) break;
      i = line_feed - 1;  // The line feed itself is copied on the next round.
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string StripTrailingCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      CopyStringLiteral(text, &i, &out);
      continue;
    }
    if (c == ',') {
      size_t next = i + 1;
      while (next < text.size() && IsAsciiWhitespace(text[next])) ++next;
      if (next < text.size() && text[next] == '}') continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string StripJsonCommentsAndTrailingCommas(std::string_view text) {
  return StripTrailingCommas(StripComments(text));
}

}  // namespace base
