# The thread-free half of the base layer: strings, numbers, encodings, hashes, random
# numbers, files, native libraries and JSON. Included by base/CMakeLists.txt.
list(APPEND BASE_SOURCES
  base64.cc
  base64url.cc
  files/file_path.cc
  files/file_util.cc
  files/scoped_fd.cc
  guid.cc
  hash/digest_internal.cc
  hash/md5.cc
  hash/sha256.cc
  json/json_comment_strip.cc
  json/json_reader.cc
  json/json_writer.cc
  native_library.cc
  rand_util.cc
  strings/escape.cc
  strings/string_number_conversions.cc
  strings/string_split.cc
  strings/string_util.cc
  strings/stringprintf.cc
  values.cc
)
list(APPEND BASE_UTIL_TEST_SOURCES
  base64_test.cc
  big_endian_test.cc
  files/file_path_test.cc
  files/file_util_test.cc
  guid_test.cc
  hash/hash_test.cc
  json/json_comment_strip_test.cc
  json/json_reader_test.cc
  json/json_writer_test.cc
  native_library_test.cc
  rand_util_test.cc
  stl_util_test.cc
  strings/escape_test.cc
  strings/string_number_conversions_test.cc
  strings/string_split_test.cc
  strings/string_util_test.cc
  values_test.cc
)
