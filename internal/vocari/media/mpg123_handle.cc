#include "internal/vocari/media/mpg123_handle.h"

#include "base/files/file_path.h"
#include "base/logging.h"

namespace vocari_client {
namespace media {

namespace {

// Looks up |name| into |slot|; false (with the loader's text in |error|) when absent.
template <typename Fn>
bool LookUp(base::NativeLibrary library, const char* name, Fn* slot, std::string* error) {
  *slot = reinterpret_cast<Fn>(base::GetFunctionPointerFromNativeLibrary(library, name, error));
  return *slot != nullptr;
}

}  // namespace

constexpr const char Mpg123Handle::kLibraryName[];

// static
Mpg123Handle* Mpg123Handle::Get() {
  // Never destroyed: decoders on other threads may still call into the library while
  // the process exits.
  static Mpg123Handle* const instance = new Mpg123Handle(kLibraryName);
  return instance;
}

Mpg123Handle::Mpg123Handle(const std::string& library_path) {
  std::string error;
  handle_ = base::LoadNativeLibrary(base::FilePath(library_path), &error);
  loaded_ = LoadSymbols();
  if (!error.empty() && !handle_) LOG(WARNING) << "Cannot open library: " << error;
}

Mpg123Handle::~Mpg123Handle() { CloseLibrary(); }

void Mpg123Handle::CloseLibrary() {
  base::UnloadNativeLibrary(handle_);
  handle_ = nullptr;
}

bool Mpg123Handle::CheckFeatures() {
  CHECK(handle_);
  std::string error;
  FeatureFn feature = nullptr;
  if (!LookUp(handle_, "mpg123_feature", &feature, &error)) {
    LOG(WARNING) << "Feature checking disabled; error: " << error;
    return true;
  }
  if (feature(kMpg123FeatureDecodeLayer3) != 1) {
    LOG(INFO) << "MPG123_FEATURE_DECODE_LAYER3"
              << " is a required feature of mpg123 to enable media support.";
    CloseLibrary();
    return false;
  }
  return true;
}

// The offset-taking functions are called with 64-bit offsets (the types in the header).
// The library's plain names take its default offset, a long: 64 bits on 64-bit targets,
// 32 on 32-bit ones, where the library's "_64" names are the ones with these types.
constexpr bool kPlainOffsetsAre64Bit = sizeof(long) == sizeof(int64_t);
constexpr const char* kFeedSeekName =
    kPlainOffsetsAre64Bit ? "mpg123_feedseek" : "mpg123_feedseek_64";
constexpr const char* kSetFileSizeName =
    kPlainOffsetsAre64Bit ? "mpg123_set_filesize" : "mpg123_set_filesize_64";
constexpr const char* kLengthName = kPlainOffsetsAre64Bit ? "mpg123_length" : "mpg123_length_64";

bool Mpg123Handle::LoadSymbols() {
  if (!handle_) return false;
  if (!CheckFeatures()) return false;
  std::string error;
  bool ok = true;
  // In this order; the first missing one stops the loading.
  auto look_up = [&](const char* name, auto* slot) {
    if (!ok) return;
    if (!LookUp(handle_, name, slot, &error)) {
      LOG(WARNING) << "Cannot load symbol '" << name << "': " << error;
      ok = false;
    }
  };
  look_up("mpg123_init", &mpg123_init);
  look_up("mpg123_delete", &mpg123_delete);
  look_up("mpg123_new", &mpg123_new);
  look_up("mpg123_plain_strerror", &mpg123_plain_strerror);
  look_up("mpg123_open_feed", &mpg123_open_feed);
  look_up("mpg123_decode", &mpg123_decode);
  look_up("mpg123_strerror", &mpg123_strerror);
  look_up("mpg123_getformat", &mpg123_getformat);
  look_up(kFeedSeekName, &mpg123_feedseek);
  look_up("mpg123_getparam", &mpg123_getparam);
  look_up("mpg123_param", &mpg123_param);
  look_up(kSetFileSizeName, &mpg123_set_filesize);
  look_up(kLengthName, &mpg123_length);
  look_up("mpg123_feed", &mpg123_feed);
  if (!ok) CloseLibrary();
  return ok;
}

std::string Mpg123Handle::ErrorText(int code) const {
  const char* text = mpg123_plain_strerror ? mpg123_plain_strerror(code) : nullptr;
  return text ? text : "";
}

}  // namespace media
}  // namespace vocari_client
