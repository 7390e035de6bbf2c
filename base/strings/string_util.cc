/*
 * ASCII case, trimming, joining, substitution and UTF-8 helpers that keep no state. The trimming
 * functions return views into their input, while the joining and case functions build new strings.
 * Prefix and suffix tests share EqualsCaseInsensitiveASCII for the insensitive case, and
 * IsStringUTF8 walks its text with DecodeUTF8Char.
 */
#include "base/strings/string_util.h"

namespace base {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualsCaseInsensitiveASCII(std::string_view a, std::string_view b) {
  // Besides being quick, this keeps b[i] within bounds in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

bool StartsWith(std::string_view str, std::string_view prefix, CompareCase case_sensitivity) {
  if (prefix.size() > str.size()) return false;
  std::string_view head = str.substr(0, prefix.size());
  return case_sensitivity == CompareCase::SENSITIVE ? head == prefix
                                                    : EqualsCaseInsensitiveASCII(head, prefix);
}

bool EndsWith(std::string_view str, std::string_view suffix, CompareCase case_sensitivity) {
  // Without this check the subtraction below would wrap round and substr would throw.
  if (suffix.size() > str.size()) return false;
  std::string_view tail = str.substr(str.size() - suffix.size());
  return case_sensitivity == CompareCase::SENSITIVE ? tail == suffix
                                                    : EqualsCaseInsensitiveASCII(tail, suffix);
}

std::string_view TrimString(std::string_view input, std::string_view trim_chars,
                            TrimPositions positions) {
  size_t begin = 0;
  size_t end = input.size();
  // Each end has its own bit in positions, so one value can ask for both.
  if (positions & TRIM_LEADING) {
    while (begin < end && trim_chars.find(input[begin]) != std::string_view::npos) ++begin;
  }
  if (positions & TRIM_TRAILING) {
    while (end > begin && trim_chars.find(input[end - 1]) != std::string_view::npos) --end;
  }
  // Neither loop passes the other's index, so text made up of trim characters alone gives an empty
  // view.
  return input.substr(begin, end - begin);
}

std::string_view TrimWhitespaceASCII(std::string_view input, TrimPositions positions) {
  return TrimString(input, kWhitespaceASCII, positions);
}

namespace {

template <typename Container>
std::string JoinImpl(const Container& parts, std::string_view separator) {
  std::string out;
  // Must come first: size() - 1 would wrap round for an empty container.
  if (parts.size() == 0) return out;
  size_t total = separator.size() * (parts.size() - 1);
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  bool first = true;
  for (const auto& p : parts) {
    // A flag is used rather than out.empty(), because a leading empty part still needs its
    // separator: "" and "a" joined with "," give ",a".
    if (!first) out.append(separator);
    out.append(p);
    first = false;
  }
  return out;
}

}  // namespace

std::string JoinString(const std::vector<std::string>& parts, std::string_view separator) {
  return JoinImpl(parts, separator);
}
std::string JoinString(const std::vector<std::string_view>& parts, std::string_view separator) {
  return JoinImpl(parts, separator);
}
std::string JoinString(std::initializer_list<std::string_view> parts,
                       std::string_view separator) {
  return JoinImpl(parts, separator);
}

// Replaces $1 to $9 with subst[0] to subst[8] and "$$" with "$". Only one digit is read, so "$10"
// is $1 followed by "0". Inserted text is not scanned again.
std::string ReplaceStringPlaceholders(std::string_view format,
                                      const std::vector<std::string>& subst) {
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '$' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char next = format[i + 1];
    if (next == '$') {
      out.push_back('$');
      ++i;
    } else if (next >= '1' && next <= '9' && static_cast<size_t>(next - '1') < subst.size()) {
      out.append(subst[static_cast<size_t>(next - '1')]);
      ++i;
    } else {
      // A '$' with no matching entry stays as it is; the character after it is handled by the next
      // round.
      out.push_back(c);
    }
  }
  return out;
}

void ReplaceSubstringsAfterOffset(std::string* str, size_t start_offset,
                                  std::string_view find, std::string_view replace) {
  // An empty find would match at every position without advancing, and the loop would never end.
  if (find.empty() || start_offset >= str->size()) return;
  std::string out(*str, 0, start_offset);
  size_t pos = start_offset;
  while (true) {
    // Searches the unchanged original while out is built, so replacements are never matched again:
    // "aaa" with "aa" replaced by "a" gives "aa".
    size_t hit = str->find(find.data(), pos, find.size());
    if (hit == std::string::npos) break;
    out.append(*str, pos, hit - pos);
    out.append(replace);
    pos = hit + find.size();
  }
  out.append(*str, pos, std::string::npos);
  str->swap(out);
}

bool IsStringASCII(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Returns the number of bytes used, or 0 for a malformed sequence, leaving *code_point alone in
// that case. The caller must ensure pos < s.size(), as the first byte is read unchecked. For C3 A9
// the lead gives 3, and (3 << 6) | 0x29 makes 0xE9.
size_t DecodeUTF8Char(std::string_view s, size_t pos, uint32_t* code_point) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  const uint8_t b = p[0];
  if (b < 0x80) {
    *code_point = b;
    return 1;
  }
  size_t len;
  uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;  // Continuation byte, overlong lead (C0, C1) or above F4.
  }
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  if (left < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 is an overlong zero, F4 90 80 80 comes to
  // 0x110000, and D800 to DFFF are surrogates.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  *code_point = cp;
  return len;
}

bool IsStringUTF8(std::string_view s) {
  size_t i = 0;
  uint32_t cp;
  // The loop condition meets the decoder's need for pos to be in range; empty text counts as
  // valid.
  while (i < s.size()) {
    const size_t len = DecodeUTF8Char(s, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace base
