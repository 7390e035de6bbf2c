// The MP3 library, opened at run time by its file name "libmpg123.so". Nothing of it
// is linked: the functions this project calls are looked up one by one, and media
// support is off when the library, a function or its layer-3 decoder is missing.
//
// One process-wide instance (Get), created on first use under the static-initialisation
// guard and never destroyed. Tests may build their own instance over another file.
//
// The offset-taking functions (feedseek, set_filesize, length) are looked up by their
// plain names and called with 64-bit offsets: that is the library's off_t on 64-bit
// Linux. A 32-bit build would need the library's 64-bit-offset entry points instead.
#ifndef INTERNAL_VOCARI_MEDIA_MPG123_HANDLE_H_
#define INTERNAL_VOCARI_MEDIA_MPG123_HANDLE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/native_library.h"

namespace vocari_client {
namespace media {

// The library's own decoder handle; opaque here.
struct Mpg123Decoder;

// The library's codes and constants that this project uses.
enum Mpg123Code : int {
  kMpg123Done = -12,
  kMpg123NewFormat = -11,
  kMpg123NeedMore = -10,
  kMpg123Err = -1,
  kMpg123Ok = 0,
};
constexpr int kMpg123FeatureDecodeLayer3 = 8;
constexpr int kMpg123ParamFlags = 1;
constexpr int kMpg123ParamFeedPool = 17;
constexpr long kMpg123FlagQuiet = 0x20;
constexpr long kMpg123FlagSeekBuffer = 0x100;
constexpr int kMpg123EncodingSigned16 = 0xD0;
constexpr int kMpg123EncodingSigned32 = 0x1180;
constexpr int kMpg123EncodingFloat32 = 0x200;

class Mpg123Handle {
 public:
  using FeatureFn = int (*)(int feature);
  using InitFn = int (*)();
  using DeleteFn = void (*)(Mpg123Decoder* handle);
  using NewFn = Mpg123Decoder* (*)(const char* decoder, int* error);
  using PlainStrerrorFn = const char* (*)(int error);
  using OpenFeedFn = int (*)(Mpg123Decoder* handle);
  using DecodeFn = int (*)(Mpg123Decoder* handle, const unsigned char* input, size_t input_size,
                           unsigned char* output, size_t output_size, size_t* done);
  using StrerrorFn = const char* (*)(Mpg123Decoder* handle);
  using GetFormatFn = int (*)(Mpg123Decoder* handle, long* rate, int* channels, int* encoding);
  using FeedSeekFn = int64_t (*)(Mpg123Decoder* handle, int64_t sample_offset, int whence,
                                 int64_t* input_offset);
  using GetParamFn = int (*)(Mpg123Decoder* handle, int type, long* value, double* fvalue);
  using ParamFn = int (*)(Mpg123Decoder* handle, int type, long value, double fvalue);
  using SetFileSizeFn = int (*)(Mpg123Decoder* handle, int64_t size);
  using LengthFn = int64_t (*)(Mpg123Decoder* handle);
  using FeedFn = int (*)(Mpg123Decoder* handle, const unsigned char* input, size_t size);

  static constexpr const char kLibraryName[] = "libmpg123.so";

  // The process-wide instance over "libmpg123.so".
  static Mpg123Handle* Get();

  // An instance over |library_path| (tests; production uses Get). Unloads the library
  // when destroyed.
  explicit Mpg123Handle(const std::string& library_path);
  Mpg123Handle(const Mpg123Handle&) = delete;
  Mpg123Handle& operator=(const Mpg123Handle&) = delete;
  ~Mpg123Handle();

  bool IsLoaded() const { return loaded_; }

  // Valid only when IsLoaded().
  InitFn mpg123_init = nullptr;
  DeleteFn mpg123_delete = nullptr;
  NewFn mpg123_new = nullptr;
  PlainStrerrorFn mpg123_plain_strerror = nullptr;
  OpenFeedFn mpg123_open_feed = nullptr;
  DecodeFn mpg123_decode = nullptr;
  StrerrorFn mpg123_strerror = nullptr;
  GetFormatFn mpg123_getformat = nullptr;
  FeedSeekFn mpg123_feedseek = nullptr;
  GetParamFn mpg123_getparam = nullptr;
  ParamFn mpg123_param = nullptr;
  SetFileSizeFn mpg123_set_filesize = nullptr;
  LengthFn mpg123_length = nullptr;
  FeedFn mpg123_feed = nullptr;

  // The text of |code| for log lines.
  std::string ErrorText(int code) const;

 private:
  bool LoadSymbols();
  bool CheckFeatures();
  void CloseLibrary();

  base::NativeLibrary handle_ = nullptr;
  bool loaded_ = false;
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MPG123_HANDLE_H_
