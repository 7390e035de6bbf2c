// One ALSA PCM device, reached through libasound loaded at run time, so the library
// never links against ALSA and a device without it still runs (its streams then fail
// to open).
//
// Owned by one capture or playback stream and used by that stream's thread and its
// owner under the stream's own locking; the handle has no lock. Failures are false
// results; a missing library or symbol is one ERROR line at creation, after which
// every operation fails without calling into ALSA.
#ifndef CONTRIB_PLATFORM_AUDIO_HANDLE_ALSA_PLATFORM_HANDLE_H_
#define CONTRIB_PLATFORM_AUDIO_HANDLE_ALSA_PLATFORM_HANDLE_H_

#include <cstdint>
#include <string>

namespace vocari {

// Opaque ALSA PCM (snd_pcm_t).
struct AlsaPcm;

// The ten ALSA functions the handle uses, declared here by their C signatures so no
// ALSA header is needed. Enumerations travel as int.
struct AlsaFunctions {
  using PcmOpen = int (*)(AlsaPcm** pcm, const char* name, int stream, int mode);
  using PcmSimple = int (*)(AlsaPcm* pcm);
  using PcmRecover = int (*)(AlsaPcm* pcm, int error, int silent);
  using PcmSetParams = int (*)(AlsaPcm* pcm, int format, int access, unsigned int channels,
                               unsigned int rate, int soft_resample, unsigned int latency_us);
  using PcmReadi = long (*)(AlsaPcm* pcm, void* buffer, unsigned long frames);
  using PcmWritei = long (*)(AlsaPcm* pcm, const void* buffer, unsigned long frames);
  using StrError = const char* (*)(int error);

  PcmOpen snd_pcm_open = nullptr;
  PcmSimple snd_pcm_close = nullptr;
  PcmSimple snd_pcm_start = nullptr;
  PcmSimple snd_pcm_drop = nullptr;
  PcmSimple snd_pcm_prepare = nullptr;
  PcmRecover snd_pcm_recover = nullptr;
  PcmSetParams snd_pcm_set_params = nullptr;
  PcmReadi snd_pcm_readi = nullptr;
  PcmWritei snd_pcm_writei = nullptr;
  StrError snd_strerror = nullptr;

  // True when all ten are set.
  bool IsComplete() const;
};

class AlsaPlatformHandle {
 public:
  enum class Type { CAPTURE = 0, PLAYBACK = 1 };

  static constexpr char kLibraryName[] = "libasound.so.2";

  // ALSA values the handle passes.
  static constexpr int kStreamPlayback = 0;
  static constexpr int kStreamCapture = 1;
  static constexpr int kFormatUnknown = -1;
  static constexpr int kFormatS16Le = 2;
  static constexpr int kFormatS32Le = 10;
  static constexpr int kFormatFloatLe = 14;
  static constexpr int kAccessRwInterleaved = 3;
  static constexpr unsigned int kLatencyUs = 90000;
  static constexpr int kBrokenPipe = -32;  // -EPIPE: overrun or underrun.

  // Loads kLibraryName with every symbol bound at once.
  explicit AlsaPlatformHandle(Type type);
  // Test seam: loads |library_name| instead.
  AlsaPlatformHandle(Type type, const std::string& library_name);
  // Test seam: uses |functions| instead of loading a library; an incomplete table
  // counts as a missing library.
  AlsaPlatformHandle(Type type, const AlsaFunctions& functions);
  AlsaPlatformHandle(const AlsaPlatformHandle&) = delete;
  AlsaPlatformHandle& operator=(const AlsaPlatformHandle&) = delete;
  // Neither closes the device nor unloads the library: the owning stream closes it.
  ~AlsaPlatformHandle();

  // ALSA format of an encoding (0 S16, 1 S32, 2 F32); kFormatUnknown for any other.
  static int AlsaFormatOf(int32_t encoding);
  // 2, 4, 4 for encodings 0, 1, 2; 0 for any other.
  static int BytesPerSampleOf(int32_t encoding);

  bool Open(const std::string& device_name);
  // Interleaved access, software resampling allowed, 90 ms latency. Closes the
  // device on failure.
  bool SetParams(int32_t encoding, int32_t sample_rate, int32_t num_channels);
  // Prepares the device and, for capture, starts it. Closes the device on failure.
  bool Prepare();
  // Open and prepared.
  bool IsReady() const;
  // Capture only: reads exactly |frames| frames unless a recovery fails. Sets
  // |overrun| when the device overran and was restarted on the way. Frames already
  // read stay read on failure.
  bool Read(uint8_t* bytes, int32_t frames, bool* overrun);
  // Playback only: writes exactly |frames| frames unless a recovery fails; sets
  // |underrun| when the device underran on the way.
  bool Write(const uint8_t* bytes, int32_t frames, bool* underrun);
  // Drops pending frames and closes the device, when open.
  void Close();

  Type type() const { return type_; }
  bool is_loaded() const { return loaded_; }
  int frame_size() const { return frame_size_; }

 private:
  void Load(const std::string& library_name);

  const Type type_;
  AlsaFunctions functions_;
  bool loaded_ = false;  // All ten functions resolved.
  int frame_size_ = 0;
  bool started_ = false;
  AlsaPcm* pcm_ = nullptr;
};

}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUDIO_HANDLE_ALSA_PLATFORM_HANDLE_H_
