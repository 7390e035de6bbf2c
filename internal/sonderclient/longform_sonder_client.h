// LongformSonderClient: a turn that may last far longer than one speech-service
// exchange should (storybook reading: the user reads a book aloud and the service
// follows along). To its owner it is an ordinary SonderClientInterface; inside it
// runs a chain of SonderClients, one at a time, and replaces the current one when
// recognition slows down, stops, reaches the per-connection audio limit or passes
// the hard cutoff. The audio sent since the last final recognition boundary is kept
// in a cache and resent to the next client after a graceful hand-over or an absorbed
// error. The reader's progress travels from one connection's responses into the next
// connection's header, in the "storybooks" entry of the conversation input.
//
// It is the SonderClient::Delegate of its inner clients and filters their callbacks
// before posting them to its own delegate.
//
// Ownership: the owner owns it; the TransportFactory and the clock are borrowed and
// must outlive it; the delegate is held weakly. Threading: everything runs on the
// constructing thread (owner calls, inner callbacks, the 2 s reconnect timer). All
// intervals are read from the injected monotonic tick clock, so a wall-clock step
// cannot fake a silence or a cutoff. Broken invariants (invalid configuration,
// missing delegate or factory) are fatal.
#ifndef INTERNAL_SONDERCLIENT_LONGFORM_SONDER_CLIENT_H_
#define INTERNAL_SONDERCLIENT_LONGFORM_SONDER_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/timer/timer.h"
#include "internal/sonderclient/sonder_client.h"

namespace speech {
namespace audio {
class AudioBufferQueue;
}  // namespace audio
}  // namespace speech

namespace vocari {
namespace api {
namespace params {
class StorybooksParams;
}  // namespace params
}  // namespace api

// Tunables; the service may change them through a storybook operation.
struct LongformParams {
  int32_t audio_cache_bytes = 2097152;
  int64_t single_connection_limit = 10'000'000;    // Microseconds.
  int64_t force_cutoff_limit = 15'000'000;         // Microseconds.
  int64_t recognition_slowdown_limit = 5'000'000;  // Microseconds.
  int64_t no_recognition_limit = 2'000'000;        // Microseconds.
  int32_t max_ignored_errors = 5;
  int32_t flush_chunk_frames = 160;
};

class LongformSonderClient : public SonderClientInterface, public SonderClient::Delegate {
 public:
  // Uses the process's default tick clock.
  LongformSonderClient(base::WeakPtr<SonderClient::Delegate> delegate,
                       TransportFactory* transport_factory, const SonderClientConfig& config,
                       std::unique_ptr<speech::audio::AudioBuffer> preamble);
  LongformSonderClient(base::WeakPtr<SonderClient::Delegate> delegate,
                       TransportFactory* transport_factory, const SonderClientConfig& config,
                       std::unique_ptr<speech::audio::AudioBuffer> preamble,
                       const base::TickClock* clock);
  LongformSonderClient(const LongformSonderClient&) = delete;
  LongformSonderClient& operator=(const LongformSonderClient&) = delete;
  ~LongformSonderClient() override;

  // SonderClientInterface:
  void Cancel() override;
  bool HasDataTimedOut() override;
  void SendAudioBuffer(std::unique_ptr<speech::audio::AudioBuffer> audio_buffer) override;
  void SetEndOfAudio() override;
  bool IsEndOfAudio() override;
  void SendRawAudioLogs(std::unique_ptr<RawAudioLogs> raw_audio_logs) override;
  void SendEndOfData() override;
  void SendSonderRequest(const speech::sonder::SonderRequest& request) override;

  // SonderClient::Delegate, for the inner clients:
  void OnConnectionUp() override;
  void OnConnectionRetry() override;
  void OnSonderMessage(const speech::sonder::SonderResponse& response) override;
  void OnSpeechStart() override;
  void OnSpeechEnd() override;
  void OnDeviceSelectionDecision(const speech::sonder::DeviceSelectionDecision& decision) override;
  void OnFinalRecognitionResult(const RecognitionResult& result) override;
  void OnIntermediateRecognitionResult(const RecognitionResult& result) override;
  void OnPartialTtsResult() override;
  void OnCompleteTtsResult(const TtsResult& result) override;
  void OnVocariOutput(const speech::sonder::VocariOutput& output) override;
  void OnSonderDoneSuccess() override;
  void OnSonderError(int error_code) override;
  void OnCommunicationError(const std::string& error_code, const std::string& message) override;
  void OnConnectionClosed() override;

  // For tests.
  const LongformParams& params() const { return params_; }
  int state() const { return state_; }
  int64_t cache_start_us() const { return cache_start_; }
  const SonderClientConfig& config() const { return config_; }

 private:
  enum State { kFirstConnection = 0, kLaterConnection = 1, kEnding = 2, kClosed = 3 };

  void UpdateStorybooksParams(const std::function<void(api::params::StorybooksParams*)>& update);
  void WriteProgressStatus(int status);
  void StartNewClient();
  void ResendCache();
  void TrackRecognition(const speech::sonder::SonderResponse& response);
  int ShouldReconnect();
  void CheckReconnect();
  void HandleStorybookOperations(const speech::sonder::VocariOutput& output);
  // Counts an error; true when it is to be passed on.
  bool CountError(const char* ignore_line);
  int64_t ConnectionTime() const;
  int64_t FramesToMicroseconds(int64_t frames) const;
  void Post(base::OnceClosure callback);

  std::unique_ptr<SonderClientInterface> client_;
  SonderClientConfig config_;
  LongformParams params_;
  base::WeakPtr<SonderClient::Delegate> delegate_;
  TransportFactory* const transport_factory_;
  std::unique_ptr<speech::audio::AudioBuffer> preamble_;
  const base::TickClock* const clock_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  int state_ = kFirstConnection;
  bool reconnecting_ = false;
  bool end_of_audio_ = false;
  bool speech_start_reported_ = false;
  int64_t connection_start_ = 0;  // Tick-clock microseconds.
  int32_t consecutive_errors_ = 0;
  int64_t final_boundary_ = 0;
  int64_t final_arrival_ = 0;
  int64_t partial_boundary_ = 0;
  int64_t partial_arrival_ = 0;
  std::unique_ptr<speech::audio::AudioBufferQueue> audio_cache_;
  int64_t cache_start_ = 0;
  int64_t bytes_per_second_ = 0;
  base::RepeatingTimer reconnect_timer_;
  base::WeakPtrFactory<LongformSonderClient> weak_factory_{this};  // Last member.
};

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_LONGFORM_SONDER_CLIENT_H_
