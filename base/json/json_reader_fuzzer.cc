// Outside JSON (configuration texts, token and service responses, push payloads)
// through the reader, strict and after the relaxed-configuration pre-pass. Whatever the
// reader accepts, the writer's text of it must read back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_comment_strip.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::JSONReader::ValueWithError strict = base::JSONReader::ReadAndReturnValueWithError(text);
  if (strict.value) {
    const std::string written = base::JSONWriter::Write(*strict.value);
    if (!base::JSONReader::Read(written)) __builtin_trap();
  }
  base::JSONReader::Read(base::StripJsonCommentsAndTrailingCommas(text));
  return 0;
}
