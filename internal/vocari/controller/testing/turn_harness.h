// Spoken turns through the C interface, in process, the way a host makes them.
//
// The harness owns one library handle (vocari_new with the harness's listener, an
// empty access token, then vocari_start: a token set after the start is refused, as
// the manager then has an auth manager of its own; the device is ready at event 0,
// once the stand-in took the check-in) and the
// scripted gRPC stand-in of the speech service in plaintext on 127.0.0.1, named by
// VOCARI_LOCAL_SPEECH_SERVICE so the handle runs without an account. The push
// endpoints and the client-log address are closed loopback ports: nothing leaves the
// machine. Many turns may run on one handle, one after another.
//
// Audio, through the reference platform and ALSA's file PCMs (WholeRunHome):
// - Capture: the capture file is a named pipe that the harness's feeder thread
//   writes in whole 10 ms blocks at the capture's own format (32-bit stereo, 16 kHz,
//   each 16-bit sample shifted up into both channels) and at a steady pace. Between
//   questions it writes a low deterministic noise, so that every stretch of the
//   captured stream is unlike any other and an upload lines up with one place only
//   (see Turn::upload_at: the recognition chain filters what it uploads, so the
//   match is by loudness, not sample for sample). When event 1
//   (the turn started) arrives during RunTurn, the question follows: "what time is
//   it", spoken by espeak-ng, as 16-bit mono. A trigger handed to RunTurnOnTrigger
//   goes in first, before the question and the noise.
// - Playback: every stream the turn played, read back from the file PCM after the
//   turn, then removed. The answer played equals the reference decoding below
//   followed by decoded_answer_tail() (the player does not cut the stream where its
//   last page says it ends), then zeros to the end of the period.
// - The answer the scripted service sends: "It is noon." by espeak-ng and opusenc
//   (Opus in Ogg), with its reference decoding by libogg and libopus (pre-skip and
//   the header gain applied, the end trimmed to the last page's position), as
//   16-bit samples.
//
// A turn's result holds its events (code, text, time), its upload decoded from FLAC
// (through the stand-in's record) and where that upload sits in the captured stream,
// the played streams, and two instants for latency: the end of the question (its
// last block into the pipe) and the first growth of playback after it.
// OpenDescriptorCount and ThreadCount of WholeRunHome count the process's descriptors
// and threads.
//
// Memory: the harness keeps the captured stream of the current turn and the five
// seconds before it, and the current turn's events, only; the stand-in keeps every
// exchange's record (requests and audio) until its ReleaseEnded or a restart.
//
// Threads: the test's thread makes, drives and destroys the harness; the listener
// runs on the library's threads; the feeder has its own. Every wait is bounded.
// Destruction frees the handle first (the feeder keeps the capture's blocking reads
// answered until then), then stops the feeder and the stand-in.
//
// One harness per process (the C interface allows one handle, and the listener is a
// plain function). Not a test fixture: benchmarks use it too.
#ifndef INTERNAL_VOCARI_CONTROLLER_TESTING_TURN_HARNESS_H_
#define INTERNAL_VOCARI_CONTROLLER_TESTING_TURN_HARNESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time/time.h"
#include "internal/sonderclient/testing/grpc_standin.h"

typedef struct vocari_handle vocari_handle;

namespace vocari_client {
namespace test {

class TurnHarness {
 public:
  using Clock = std::chrono::steady_clock;
  using Script = vocari::test::GrpcStandin::Script;
  using Step = vocari::test::GrpcStandin::Step;

  struct Options {
    // How much faster than real time the capture is fed (1 = real time).
    double capture_speed = 1.0;
    // The hotword model the device listens with (resource 2500, which the reference
    // platform does not have); empty: none.
    std::string hotword_model;
  };

  struct Event {
    int code = -1;
    std::string text;  // The JSON text, empty when the event has none.
    Clock::time_point at;
  };

  struct PlayedStream {
    std::string path;
    std::vector<int16_t> samples;  // The file read as 16-bit samples.
  };

  struct Turn {
    // The events from vocari_start_conversation to the end of the turn, in order.
    std::vector<Event> events;
    // The event that ended the turn: 9 (finished), 12 (failed) or 2 (timed out);
    // -1 when none came within the bound.
    int end_event = -1;
    // The index of the turn's exchange in the stand-in's record (the first new
    // exchange that carried audio, else the first new one), -1 when none came.
    int exchange = -1;
    // The upload decoded from FLAC (preamble, then live audio), channel by channel,
    // and whether it decoded without error.
    bool upload_decoded = false;
    std::vector<std::vector<int16_t>> uploaded;
    // The recognition chain filters what it uploads (a high-pass filter and a gain
    // that follows the level), so the upload is placed in the captured stream by its
    // loudness: the 10 ms energy envelopes (in dB) of channel 0 and of the captured
    // stream are aligned where their correlation is highest. |upload_at| is that
    // place (an absolute sample index, -1 when the upload is longer than what is
    // kept), |upload_match| the correlation there (1 for the same shape).
    int64_t upload_at = -1;
    double upload_match = 0;
    // Where the question was fed (absolute sample index), -1 when it was not.
    int64_t question_at = -1;
    // When the question's last block was written, and when a playback file first
    // grew after that (both unset when it did not happen).
    Clock::time_point question_end;
    Clock::time_point first_output;
    std::vector<PlayedStream> played;
    // How long the turn took, from vocari_start_conversation to its end event.
    base::TimeDelta duration;
  };

  // Makes the stand-in, the named pipe and the feeder, the question and the answer.
  // Null, with the reason in |*error|, when any of them cannot be made. The handle
  // is not made yet (see Start).
  static std::unique_ptr<TurnHarness> Create(std::string* error);
  static std::unique_ptr<TurnHarness> Create(std::string* error, Options options);
  ~TurnHarness();

  // vocari_new, the empty token, vocari_start, then waits for event 0. False with
  // |*error| when the handle is not made or event 0 does not come within |bound|.
  bool Start(std::string* error, base::TimeDelta bound = base::Seconds(30));
  // vocari_free (no listener call follows it); how long it took. Nothing when there
  // is no handle.
  base::TimeDelta Free();
  vocari_handle* handle() { return handle_; }

  // One turn: |script| becomes the script of the turn's exchange, then
  // vocari_start_conversation; the question is fed once event 1 arrives; the turn ends
  // at event 9, 12 or 2, or at |bound|. The script goes to the first exchange whose
  // first request is a spoken turn's; the stand-in's other exchanges (the check-in,
  // settings queries) keep scripts of their own.
  Turn RunTurn(Script script, base::TimeDelta bound = base::Seconds(30));
  // As RunTurn, but |during| runs (on this thread) once the question has been fed
  // and the turn's exchange has received audio; the turn is not waited for after
  // |during| freed the handle.
  Turn RunTurnWith(Script script, const std::function<void()>& during,
                   base::TimeDelta bound = base::Seconds(30));
  // As RunTurn, but nothing calls vocari_start_conversation: |trigger| goes into the
  // capture (between blocks of the low noise) and the turn opens when the device
  // hears its hotword in it (see Options::hotword_model).
  Turn RunTurnOnTrigger(Script script, const std::vector<int16_t>& trigger,
                        base::TimeDelta bound = base::Seconds(30));
  // Turns that follow one another without a new trigger: the first opens with
  // vocari_start_conversation, each later one by itself once the one before ended
  // asking for a follow-on; |scripts| are their exchanges' scripts, in order. Each
  // turn is as RunTurn's, with its own bound counted from the end of the one before;
  // its duration too. The list ends early at a turn that did not end.
  std::vector<Turn> RunConversation(std::vector<Script> scripts,
                                    base::TimeDelta bound = base::Seconds(30));

  // The answering service: waits until the upload holds the whole question, then
  // start and end of speech, the final recognition "what time is it" (after the end
  // of the audio), the spoken answer's output (the conversation outputs of |outputs|,
  // for example a follow-on request, merged into it), its speech in two chunks and
  // success.
  Script AnsweringScript(const std::vector<speech::sonder::SonderResponse>& outputs = {}) const;
  // The step that waits until the exchange's upload holds the whole question.
  Step WaitForQuestion() const;

  // The stand-in; null while it is stopped.
  vocari::test::GrpcStandin* service() { return service_.get(); }
  // Stops the stand-in (its port is then closed), and starts it again on the same
  // port, the one the handle knows.
  void StopService();
  bool RestartService(std::string* error);

  // The events since the latest turn (or group of turns) began, in order; those of
  // earlier turns are dropped then.
  std::vector<Event> Events() const;

  const std::vector<int16_t>& question() const { return question_; }
  const std::string& answer_speech() const { return answer_speech_; }
  const std::vector<int16_t>& decoded_answer() const { return decoded_answer_; }
  // What the decoder gives past the end the last page marks (the encoder's padding).
  const std::vector<int16_t>& decoded_answer_tail() const { return decoded_answer_tail_; }
  static constexpr char kRecognizedText[] = "what time is it";
  static constexpr char kAnswerText[] = "It is noon.";

  // Empty when |played| is the answer as the speaker plays it: the answer's decoded
  // samples exactly, then decoded_answer_tail() (the player does not cut the stream
  // at the end its last page marks), then less than one 100 ms period of the silence
  // that fills the last period; else what differs.
  std::string AnswerMismatch(const std::vector<int16_t>& played) const;

  // The captured stream from absolute sample |from| on, as far as it is kept (the
  // current turn and the five seconds before it).
  std::vector<int16_t> Captured(int64_t from) const;

  // Where |needle| best lines up with |haystack| by their 10 ms energy envelopes (a
  // sample index, a multiple of 160), with the correlation there in |*match|; -1 when
  // |needle| is longer.
  static int64_t AlignByEnvelope(const std::vector<int16_t>& haystack,
                                 const std::vector<int16_t>& needle, double* match);
  // Where |needle| first occurs in |haystack|, -1 when it does not.
  static int64_t Find(const std::vector<int16_t>& haystack, const std::vector<int16_t>& needle);

 private:
  explicit TurnHarness(Options options);

  // What the feeder noted of one turn's question.
  struct QuestionRecord {
    int64_t at = -1;
    Clock::time_point end;
    Clock::time_point first_output;
  };

  // The turns of |scripts|, opened by |trigger| in the capture or, when it is null, by
  // vocari_start_conversation; |during| as RunTurnWith's, in the first turn.
  std::vector<Turn> RunTurns(std::vector<Script> scripts, const std::vector<int16_t>* trigger,
                             const std::function<void()>& during, base::TimeDelta bound);
  // Forgets the question of the turn before (|lock_| held).
  void ResetQuestion();
  static void Listen(int event_code, char* json);
  void OnEvent(int code, std::string text);
  void Feed();
  void WriteBlock(const int16_t* samples);
  void CollectUpload(Turn* turn);
  void CollectPlayback(Turn* turn);

  const Options options_;
  std::unique_ptr<vocari::test::GrpcStandin> service_;
  int port_ = 0;
  vocari_handle* handle_ = nullptr;

  std::vector<int16_t> question_;
  std::string answer_speech_;
  std::vector<int16_t> decoded_answer_;
  std::vector<int16_t> decoded_answer_tail_;

  int pipe_ = -1;
  std::thread feeder_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  bool stop_feeding_ = false;
  // The question is fed at each of the next |question_arms_| events 1.
  int question_arms_ = 0;
  bool question_pending_ = false;
  size_t question_fed_ = 0;  // Samples of the question written so far.
  int64_t question_at_ = -1;
  Clock::time_point question_end_;
  Clock::time_point first_output_;
  // The question of each turn that ended since RunTurns began, as it ended.
  std::vector<QuestionRecord> ended_questions_;
  // Fed before anything else until it is all written.
  std::vector<int16_t> trigger_;
  size_t trigger_fed_ = 0;
  // The captured stream: |captured_[0]| is absolute sample |captured_base_|.
  std::vector<int16_t> captured_;
  int64_t captured_base_ = 0;
  uint32_t noise_state_ = 1;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TESTING_TURN_HARNESS_H_
