/*
 * Resolves the ALSA PCM functions from a shared library at run time and drives one device through
 * them. Construction fills the function table and sets loaded_, which Open, SetParams, Prepare,
 * Read and Write test before they call ALSA. The working order is Open, SetParams, Prepare, then
 * transfers, then Close. SetParams also stores the frame size by which Read and Write advance
 * through the caller's buffer. When SetParams or Prepare fails it closes the device, so pcm_ is
 * null and the later steps fail too.
 */
#include "contrib/platform/audio/handle/alsa_platform_handle.h"

#include "base/files/file_path.h"
#include "base/native_library.h"
#include "contrib/core/logging.h"

namespace vocari {

// One null entry is enough for false, and the handle then treats the whole table as a missing
// library.
bool AlsaFunctions::IsComplete() const {
  return snd_pcm_open && snd_pcm_close && snd_pcm_start && snd_pcm_drop &&
         snd_pcm_prepare && snd_pcm_recover && snd_pcm_set_params && snd_pcm_readi &&
         snd_pcm_writei && snd_strerror;
}

AlsaPlatformHandle::AlsaPlatformHandle(Type type) : AlsaPlatformHandle(type, kLibraryName) {}

AlsaPlatformHandle::AlsaPlatformHandle(Type type, const std::string& library_name)
    : type_(type) {
  Load(library_name);
}

// Keeps its own copy of the table, so the caller's need not outlive the constructor.
AlsaPlatformHandle::AlsaPlatformHandle(Type type, const AlsaFunctions& functions)
    : type_(type), functions_(functions), loaded_(functions.IsComplete()) {}

AlsaPlatformHandle::~AlsaPlatformHandle() = default;

// Fills a local table and copies it into functions_ only at the end, so a load that stops halfway
// leaves functions_ all null and loaded_ false.
void AlsaPlatformHandle::Load(const std::string& library_name) {
  base::NativeLibrary library =
      base::LoadNativeLibrary(base::FilePath(library_name), nullptr);
  if (!library) {
    CORE_LOG(ERROR) << "Unable to open " << library_name;
    return;
  }
  // Resolved in this order; the first missing one is named and ends the load. The
  // library stays loaded for the life of the process either way.
  AlsaFunctions f;
  // Each slot is the address of a table member seen as an untyped pointer, which lets one loop
  // fill members of different function types.
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"snd_pcm_open", reinterpret_cast<void**>(&f.snd_pcm_open)},
      {"snd_pcm_close", reinterpret_cast<void**>(&f.snd_pcm_close)},
      {"snd_pcm_start", reinterpret_cast<void**>(&f.snd_pcm_start)},
      {"snd_pcm_drop", reinterpret_cast<void**>(&f.snd_pcm_drop)},
      {"snd_pcm_prepare", reinterpret_cast<void**>(&f.snd_pcm_prepare)},
      {"snd_pcm_recover", reinterpret_cast<void**>(&f.snd_pcm_recover)},
      {"snd_pcm_set_params", reinterpret_cast<void**>(&f.snd_pcm_set_params)},
      {"snd_pcm_readi", reinterpret_cast<void**>(&f.snd_pcm_readi)},
      {"snd_pcm_writei", reinterpret_cast<void**>(&f.snd_pcm_writei)},
      {"snd_strerror", reinterpret_cast<void**>(&f.snd_strerror)},
  };
  for (const Entry& entry : entries) {
    void* address = base::GetFunctionPointerFromNativeLibrary(library, entry.name);
    if (!address) {
      CORE_LOG(ERROR) << "Unable to load " << entry.name;
      // Without every function the handle behaves as if the library were absent, so
      // no unresolved pointer is ever called.
      return;
    }
    *entry.slot = address;
  }
  functions_ = f;
  loaded_ = true;
}

// static
int AlsaPlatformHandle::AlsaFormatOf(int32_t encoding) {
  switch (encoding) {
    case 0:
      return kFormatS16Le;
    case 1:
      return kFormatS32Le;
    case 2:
      return kFormatFloatLe;
  }
  return kFormatUnknown;
}

// static
int AlsaPlatformHandle::BytesPerSampleOf(int32_t encoding) {
  // The cases must match those of AlsaFormatOf. SetParams checks only the format, so an encoding
  // with a format but no size here would give a frame size of 0 and transfers would never advance
  // their pointer.
  switch (encoding) {
    case 0:
      return 2;
    case 1:
    case 2:
      return 4;
  }
  return 0;
}

bool AlsaPlatformHandle::Open(const std::string& device_name) {
  if (!loaded_) return false;
  const int stream = type_ == Type::CAPTURE ? kStreamCapture : kStreamPlayback;
  AlsaPcm* pcm = nullptr;
  // Mode 0 is ALSA's blocking mode, so later reads and writes wait for the device.
  if (functions_.snd_pcm_open(&pcm, device_name.c_str(), stream, 0) >= 0 && pcm) {
    pcm_ = pcm;
    return true;
  }
  pcm_ = nullptr;
  return false;
}

bool AlsaPlatformHandle::SetParams(int32_t encoding, int32_t sample_rate,
                                   int32_t num_channels) {
  if (!loaded_ || !pcm_) return false;
  // ALSA's own parameter code asserts (and so ends the process) on the unknown
  // format, so an encoding without a format never reaches it.
  const int format = AlsaFormatOf(encoding);
  if (format == kFormatUnknown) {
    Close();
    return false;
  }
  // Negative counts would wrap to huge unsigned values; ALSA refuses zero, so zero
  // stands in for them.
  const unsigned int channels = num_channels > 0 ? static_cast<unsigned int>(num_channels) : 0;
  const unsigned int rate = sample_rate > 0 ? static_cast<unsigned int>(sample_rate) : 0;
  if (functions_.snd_pcm_set_params(pcm_, format, kAccessRwInterleaved,
                                    channels, rate, 1, kLatencyUs) < 0) {
    Close();
    return false;
  }
  // Bytes in one frame over all channels: encoding 1 with 2 channels gives 4 * 2 = 8.
  frame_size_ = BytesPerSampleOf(encoding) * num_channels;
  return true;
}

bool AlsaPlatformHandle::Prepare() {
  if (!loaded_ || !pcm_) return false;
  bool ok = functions_.snd_pcm_prepare(pcm_) >= 0;
  // Only capture needs the explicit start; a playback device is left to start on the data written
  // to it.
  if (ok && type_ == Type::CAPTURE) ok = functions_.snd_pcm_start(pcm_) >= 0;
  if (!ok) {
    Close();
    return false;
  }
  started_ = true;
  return true;
}

// Close clears pcm_ but not started_, so the test of pcm_ is what makes a closed handle not ready.
bool AlsaPlatformHandle::IsReady() const { return pcm_ && started_; }

bool AlsaPlatformHandle::Read(uint8_t* bytes, int32_t frames, bool* overrun) {
  CORE_CHECK(type_ == Type::CAPTURE);
  if (!loaded_) return false;
  // A request for zero frames succeeds even with no device open, as long as the library is loaded.
  if (frames > 0 && !pcm_) return false;
  while (frames > 0) {
    long result = functions_.snd_pcm_readi(pcm_, bytes, static_cast<unsigned long>(frames));
    while (result < 0) {
      if (functions_.snd_pcm_recover(pcm_, static_cast<int>(result), 1) < 0) return false;
      if (result == kBrokenPipe) {
        *overrun = true;
        // Recovery from an overrun only prepares the device again, and capture delivers nothing
        // until it is started.
        if (functions_.snd_pcm_start(pcm_) < 0) return false;
      }
      result = functions_.snd_pcm_readi(pcm_, bytes, static_cast<unsigned long>(frames));
    }
    // ALSA never reports more than asked; a count that claims so is not trusted.
    if (result > frames) return false;
    // A short count moves on and asks for the rest: 60 of 160 frames read leaves 100 to go, with
    // bytes 480 further on for 8-byte frames.
    frames -= static_cast<int32_t>(result);
    bytes += result * frame_size_;
  }
  return true;
}

bool AlsaPlatformHandle::Write(const uint8_t* bytes, int32_t frames, bool* underrun) {
  CORE_CHECK(type_ == Type::PLAYBACK);
  if (!loaded_) return false;
  if (frames > 0 && !pcm_) return false;
  while (frames > 0) {
    long result = functions_.snd_pcm_writei(pcm_, bytes, static_cast<unsigned long>(frames));
    while (result < 0) {
      if (functions_.snd_pcm_recover(pcm_, static_cast<int>(result), 1) < 0) return false;
      // There is no restart as in Read: the repeated write supplies the data on which playback
      // resumes.
      if (result == kBrokenPipe) *underrun = true;
      result = functions_.snd_pcm_writei(pcm_, bytes, static_cast<unsigned long>(frames));
    }
    // A larger count would make frames negative and move bytes past the end of the caller's
    // buffer.
    if (result > frames) return false;
    frames -= static_cast<int32_t>(result);
    bytes += result * frame_size_;
  }
  return true;
}

void AlsaPlatformHandle::Close() {
  // Makes a second Close harmless, and also a Close without a library, where the function pointers
  // are null but pcm_ is too.
  if (!pcm_) return;
  functions_.snd_pcm_drop(pcm_);
  functions_.snd_pcm_close(pcm_);
  pcm_ = nullptr;
}

}  // namespace vocari
