// Test support: a local stand-in of the speech service's gRPC endpoint. A C++
// gRPC server of `orvane.internal.speech.SonderAllgate` on 127.0.0.1 with an
// ephemeral port, in plaintext or in TLS with a given server certificate.
// Methods other than "Vocari" answer UNIMPLEMENTED.
//
// Every "Vocari" call is one exchange. The stand-in unwraps each request into a
// SonderRequest (with every linked extension) and records, per exchange: the
// authorization metadata, the requests in order, end of data, the client's
// half-close, and the preamble (62724734) and live (293101) audio bytes, each
// concatenated apart. It follows one script per exchange, taken in order of
// arrival (an exchange without a script waits for the half-close and finishes
// OK). Tests wait on its records with WaitFor, bounded in time, never with sleeps.
//
// Recognizer mode (SetRecognizer): an exchange without a script is answered the way
// the service would answer a spoken question. The uploaded audio (FLAC, else raw
// 16-bit mono) is decoded as it arrives and fed to the recognizer; its voice
// activity sends the start and the end of speech, then the final recognition, an
// output whose "tts.OUTPUT" operation carries the answer text, the answer's speech
// (espeak-ng, then opusenc: Opus in Ogg) and the end of the turn. An exchange
// without audio (a check-in, a text query) ends in success; a text query first gets
// whatever SetTextAnswer's maker returns for it.
//
// Threads: gRPC's own; plus one script thread per exchange. Records are read
// from the test thread. Destruction finishes every open call and stops the server.
#ifndef INTERNAL_SONDERCLIENT_TESTING_GRPC_STANDIN_H_
#define INTERNAL_SONDERCLIENT_TESTING_GRPC_STANDIN_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/time/time.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace vocari {
namespace test {

// |text| spoken by espeak-ng and encoded by opusenc (Opus in Ogg), as the service's
// spoken answers are; empty with |*error| when a tool fails.
std::string SpeakOpus(const std::string& text, std::string* error);

class GrpcStandin {
 public:
  struct Exchange;

  struct Step {
    enum Kind {
      kWaitRequests,    // Until |count| requests arrived.
      kWaitEndOfData,   // Until a request carried end of data.
      kWaitAudioBytes,  // Until |count| live audio bytes arrived.
      kWaitHalfClose,   // Until the client half-closed (or went away).
      kSend,            // Send |response|.
      kSendRaw,         // Send |raw| as the wrapped bytes, undecodable or not.
      kFinish,          // Finish with |status_code| and |message|.
      kKeepOpen,        // Hold the call open until the client cancels.
      kEcho,            // Answer every request with |response| until the half-close.
      kWaitUntil,       // Until |ready| holds for the exchange's record.
      kStopReading,     // Read no more requests: the client's writes fill gRPC's window.
      kSendForever,     // Send |response| again and again until the client cancels.
    };
    Kind kind = kWaitHalfClose;
    int count = 0;
    speech::sonder::SonderResponse response;
    std::string raw;
    int status_code = 0;
    std::string message;
    // Run under the stand-in's lock each time the record changes; keep it short.
    std::function<bool(const Exchange&)> ready;

    static Step WaitRequests(int n);
    static Step WaitEndOfData();
    static Step WaitAudioBytes(int bytes);
    static Step WaitHalfClose();
    static Step Send(speech::sonder::SonderResponse response);
    static Step SendStatus(speech::sonder::SonderStatus status);
    static Step SendRaw(std::string bytes);
    static Step Finish(int status_code, std::string message = "");
    static Step KeepOpen();
    static Step Echo(speech::sonder::SonderResponse response);
    static Step WaitUntil(std::function<bool(const Exchange&)> ready);
    static Step StopReading();
    static Step SendForever(speech::sonder::SonderResponse response);
  };
  using Script = std::vector<Step>;

  struct Exchange {
    bool has_authorization = false;
    std::string authorization;  // The "authorization" metadata value.
    std::vector<speech::sonder::SonderRequest> requests;
    bool end_of_data = false;
    bool half_closed = false;
    bool cancelled = false;
    bool finished = false;  // The script finished the call.
    bool done = false;      // gRPC is done with the call.
    bool script_ended = false;  // The exchange's script (or recognizer) thread returned.
    bool reading_stopped = false;  // A StopReading step ran: the read in flight is the last.
    int sent = 0;           // Responses written (each write waited for the client).
    std::string preamble_audio;
    std::string audio;
    // Recognizer mode: what was recognized, the answer text and its speech.
    std::string recognized;
    std::string answer;
    std::string answer_speech;
  };

  // A streaming recognizer of 16-bit mono audio at one sample rate.
  class Recognizer {
   public:
    virtual ~Recognizer() = default;
    // Starts an utterance; false (with |*error|) when the recognizer cannot run.
    virtual bool Begin(int sample_rate, std::string* error) = 0;
    virtual void Process(const int16_t* samples, size_t count) = 0;
    // Whether the audio so far ends in speech.
    virtual bool InSpeech() = 0;
    // Ends the utterance: the recognized text, empty when nothing was.
    virtual std::string End() = 0;
  };
  using RecognizerFactory = std::function<std::unique_ptr<Recognizer>()>;
  // The answer text to the recognized text.
  using AnswerMaker = std::function<std::string(const std::string& recognized)>;

  // "It is <h:mm AM/PM>." when |recognized| asks for the time; else it says what it
  // heard, or that it heard nothing.
  static std::string DefaultAnswer(const std::string& recognized);
  // The responses that answer the text query |query| ahead of the end of the turn;
  // none for a query it leaves unanswered.
  using TextAnswerMaker =
      std::function<std::vector<speech::sonder::SonderResponse>(const std::string& query)>;

  // Plaintext when |certificate_path| is empty; else TLS with that PEM chain and
  // key. On 127.0.0.1:|port|, an ephemeral port when 0. Null, with the reason in
  // |*error|, when the server cannot start.
  static std::unique_ptr<GrpcStandin> Start(const std::string& certificate_path,
                                            const std::string& key_path, std::string* error,
                                            int port = 0);
  ~GrpcStandin();

  // "127.0.0.1:<port>".
  std::string target() const;
  int port() const { return port_; }

  // The script of the next exchange that has none yet.
  void AddScript(Script script);
  // The script of the next exchange whose first request carries |marker| (in its
  // serialized bytes), for services that see several kinds of calls at once; such an
  // exchange takes no script of AddScript's. While one of these waits, an exchange
  // takes its script once its first request arrived.
  void AddScriptFor(const std::string& marker, Script script);

  // Recognizer mode for every exchange without a script (see above). Set before
  // the first exchange arrives.
  void SetRecognizer(RecognizerFactory factory, AnswerMaker answer = DefaultAnswer);
  // Recognizer mode: how a text query (a "text.QUERY" client input in an exchange's
  // first request) is answered. Set before the first exchange arrives.
  void SetTextAnswer(TextAnswerMaker answer);

  // Exchanges so far, also those whose records ReleaseEnded dropped.
  int exchange_count() const;
  // The index of the oldest record kept: 0 until ReleaseEnded drops records.
  int first_kept() const;
  // A copy of exchange |index|'s record (an empty one when there is no such, or when
  // ReleaseEnded dropped it).
  Exchange exchange(int index) const;

  // Exchange |index|'s preamble audio followed by its live audio, decoded as one
  // FLAC stream.
  speech::audio::test::DecodedFlac DecodeFlacAudio(int index) const;

  // For long runs: frees what the exchanges whose call and script have both ended
  // hold (their requests and audio, their calls, their script threads) and drops their
  // records, the oldest first while each is ended (an exchange still open keeps the
  // emptied records after it in place), so that thousands of exchanges keep nothing
  // that grows with their number. Indices stay: exchange |i| remains exchange |i|.
  void ReleaseEnded();

  // Waits until |condition| (run under the stand-in's lock) holds; false after
  // |timeout|. The records it sees begin with exchange first_kept().
  bool WaitFor(const std::function<bool(const std::vector<Exchange>&)>& condition,
               base::TimeDelta timeout = base::Seconds(20));

 private:
  class Reactor;
  class Service;

  GrpcStandin();
  // False when the exchange goes to the recognizer (recognizer mode and no script
  // added). Otherwise |*script| is the next script of AddScript's, or null while a
  // script of AddScriptFor's waits (the exchange's first request then chooses).
  bool TakeScriptAtArrival(std::optional<Script>* script);
  // Waits for exchange |index|'s first request and takes its script.
  Script TakeScriptByContent(int index);
  void RunScript(Reactor* reactor, int index, std::optional<Script> script);
  void RunRecognizer(Reactor* reactor, int index);
  void MarkScriptEnded(int index);

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Script> scripts_;
  RecognizerFactory recognizer_factory_;
  AnswerMaker answer_maker_;
  TextAnswerMaker text_answer_maker_;
  std::vector<std::pair<std::string, Script>> marked_scripts_;
  size_t next_script_ = 0;
  // The records of exchanges |first_kept_| on (lock held).
  Exchange& record(int index);

  // Exchange |first_kept_ + i| is |exchanges_[i]|.
  std::vector<Exchange> exchanges_;
  int first_kept_ = 0;
  // By exchange index; |ended_scripts_| lists those whose thread has returned and
  // that ReleaseEnded has not freed yet, |released_| those it freed whose records
  // wait for an older one to end before they go.
  std::map<int, std::unique_ptr<Reactor>> reactors_;
  std::map<int, std::thread> script_threads_;
  std::set<int> ended_scripts_;
  std::set<int> released_;
};

}  // namespace test
}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TESTING_GRPC_STANDIN_H_
