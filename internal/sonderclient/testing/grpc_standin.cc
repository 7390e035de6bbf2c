#include "internal/sonderclient/testing/grpc_standin.h"

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/sonder_allgate.grpc.pb.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/text_input.pb.h"
#include "shared/proto/tts_args.pb.h"
#include "shared/proto/typed_value.h"

namespace vocari {
namespace test {

namespace {

using orvane::internal::speech::SerializedSonderRequest;
using orvane::internal::speech::SerializedSonderResponse;

// gRPC's own threads can still be ending while a test process exits, and OpenSSL's exit
// handler deletes its per-thread keys: a thread that ends after it can no longer free its
// error queue, which the leak check at exit then reports. Processes that run the stand-in
// keep OpenSSL's state until they are gone. The first initialisation decides, so this
// runs before main, ahead of the first credentials anything creates.
[[maybe_unused]] const bool kOpenSslKeepsStateAtExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Bounds every wait of a script, so a test that forgets a step still ends.
constexpr auto kScriptWaitBound = std::chrono::seconds(30);

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

// The longest question the recognizer listens to, in seconds of audio.
constexpr int kMaxQuestionSeconds = 15;

// Channel 0 of a FLAC stream (complete frames only: a stream still arriving
// decodes up to its last whole frame), or of raw 16-bit mono audio when |bytes|
// is no FLAC stream.
void DecodeUpload(const std::string& bytes, std::vector<int16_t>* samples, int* sample_rate) {
  if (bytes.empty()) return;
  if (bytes.compare(0, 4, "fLaC") != 0) {
    const size_t count = bytes.size() / 2;
    const size_t first = samples->size();
    samples->resize(first + count);
    memcpy(samples->data() + first, bytes.data(), count * 2);
    return;
  }
  const speech::audio::test::DecodedFlac decoded =
      speech::audio::test::DecodeFlac(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (decoded.channels <= 0) return;
  if (decoded.sample_rate > 0) *sample_rate = decoded.sample_rate;
  for (size_t i = 0; i < decoded.samples.size(); i += decoded.channels) {
    samples->push_back(static_cast<int16_t>(decoded.samples[i]));
  }
}

// The query of |request|'s "text.QUERY" client input; false when it carries none.
bool FindTextQuery(const speech::sonder::SonderRequest& request, std::string* query) {
  if (!request.HasExtension(speech::sonder::vocari_input)) return false;
  const auto& delta = request.GetExtension(speech::sonder::vocari_input).conversation_delta();
  for (const vocari::api::Interaction& interaction : delta.interactions()) {
    const vocari::api::ClientInput& input = interaction.client_interaction().client_input();
    if (input.input_name() != "text.QUERY") continue;
    const auto param = input.params().find("text_input_params");
    vocari::api::client_input::TextInputParam text;
    if (param == input.params().end() || !text.ParseFromString(param->second.value())) continue;
    *query = text.query();
    return true;
  }
  return false;
}

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string SpeakOpus(const std::string& text, std::string* error) {
  speech::audio::test::ScopedTestDir dir;
  if (dir.path().empty()) {
    *error = "no temporary directory";
    return std::string();
  }
  const std::string wav = dir.Append("answer.wav");
  const std::string opus = dir.Append("answer.opus");
  auto spoken = speech::audio::test::RunTool({"espeak-ng", "-w", wav, "--", text}, 30);
  if (spoken.exit_code != 0) {
    *error = "espeak-ng failed: " + spoken.errors;
    return std::string();
  }
  auto encoded = speech::audio::test::RunTool({"opusenc", "--quiet", wav, opus}, 30);
  if (encoded.exit_code != 0) {
    *error = "opusenc failed: " + encoded.errors;
    return std::string();
  }
  std::string bytes;
  if (!ReadFile(opus, &bytes)) *error = "cannot read the encoded answer";
  return bytes;
}

GrpcStandin::Step GrpcStandin::Step::WaitRequests(int n) {
  Step step;
  step.kind = kWaitRequests;
  step.count = n;
  return step;
}
GrpcStandin::Step GrpcStandin::Step::WaitEndOfData() {
  Step step;
  step.kind = kWaitEndOfData;
  return step;
}
GrpcStandin::Step GrpcStandin::Step::WaitAudioBytes(int bytes) {
  Step step;
  step.kind = kWaitAudioBytes;
  step.count = bytes;
  return step;
}
GrpcStandin::Step GrpcStandin::Step::WaitHalfClose() { return Step(); }
GrpcStandin::Step GrpcStandin::Step::Send(speech::sonder::SonderResponse response) {
  Step step;
  step.kind = kSend;
  step.response = std::move(response);
  return step;
}
GrpcStandin::Step GrpcStandin::Step::SendStatus(speech::sonder::SonderStatus status) {
  speech::sonder::SonderResponse response;
  response.set_status(status);
  return Send(std::move(response));
}
GrpcStandin::Step GrpcStandin::Step::SendRaw(std::string bytes) {
  Step step;
  step.kind = kSendRaw;
  step.raw = std::move(bytes);
  return step;
}
GrpcStandin::Step GrpcStandin::Step::Finish(int status_code, std::string message) {
  Step step;
  step.kind = kFinish;
  step.status_code = status_code;
  step.message = std::move(message);
  return step;
}
GrpcStandin::Step GrpcStandin::Step::KeepOpen() {
  Step step;
  step.kind = kKeepOpen;
  return step;
}

GrpcStandin::Step GrpcStandin::Step::Echo(speech::sonder::SonderResponse response) {
  Step step;
  step.kind = kEcho;
  step.response = std::move(response);
  return step;
}

GrpcStandin::Step GrpcStandin::Step::StopReading() {
  Step step;
  step.kind = kStopReading;
  return step;
}

GrpcStandin::Step GrpcStandin::Step::SendForever(speech::sonder::SonderResponse response) {
  Step step;
  step.kind = kSendForever;
  step.response = std::move(response);
  return step;
}

GrpcStandin::Step GrpcStandin::Step::WaitUntil(std::function<bool(const Exchange&)> ready) {
  Step step;
  step.kind = kWaitUntil;
  step.ready = std::move(ready);
  return step;
}

// One "Vocari" call. Owned by the stand-in until it is destroyed; gRPC calls it
// on its own threads, the script thread writes and finishes through it.
class GrpcStandin::Reactor
    : public grpc::ServerBidiReactor<SerializedSonderRequest, SerializedSonderResponse> {
 public:
  Reactor(GrpcStandin* owner, int index) : owner_(owner), index_(index) {}

  void Begin() { StartRead(&request_); }

  // Script thread: the read in flight is the last one.
  void StopReading() {
    std::lock_guard<std::mutex> hold(owner_->lock_);
    reading_stopped_ = true;
    owner_->record(index_).reading_stopped = true;
    owner_->changed_.notify_all();
  }

  // Script thread: one write at a time, waiting for its completion. False when it
  // did not complete (the call ended, or the wait's bound ran out).
  bool Write(const std::string& bytes) {
    {
      std::lock_guard<std::mutex> hold(owner_->lock_);
      // Never a second write while one is pending; nothing more once the call ends.
      if (write_pending_ || finish_called_ || owner_->record(index_).cancelled ||
          owner_->stopping_) {
        return false;
      }
      write_pending_ = true;
    }
    response_.set_serialized_response(bytes);
    StartWrite(&response_);
    std::unique_lock<std::mutex> hold(owner_->lock_);
    owner_->changed_.wait_for(hold, kScriptWaitBound, [&] {
      return !write_pending_ || owner_->record(index_).cancelled || owner_->stopping_;
    });
    return !write_pending_;
  }

  void FinishWith(const grpc::Status& status) {
    {
      std::lock_guard<std::mutex> hold(owner_->lock_);
      if (finish_called_) return;
      finish_called_ = true;
      owner_->record(index_).finished = true;
    }
    Finish(status);
  }

  void OnReadDone(bool ok) override {
    {
      std::lock_guard<std::mutex> hold(owner_->lock_);
      Exchange& exchange = owner_->record(index_);
      if (!ok) {
        exchange.half_closed = true;
        owner_->changed_.notify_all();
        return;
      }
      speech::sonder::SonderRequest request;
      request.ParseFromString(request_.serialized_request());
      if (request.end_of_data()) exchange.end_of_data = true;
      if (request.HasExtension(speech::sonder::preamble_sonder_audio_data)) {
        exchange.preamble_audio +=
            request.GetExtension(speech::sonder::preamble_sonder_audio_data).audio_bytes();
      }
      if (request.HasExtension(speech::sonder::sonder_audio_data)) {
        exchange.audio += request.GetExtension(speech::sonder::sonder_audio_data).audio_bytes();
      }
      exchange.requests.push_back(std::move(request));
      owner_->changed_.notify_all();
      if (reading_stopped_) return;
    }
    StartRead(&request_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> hold(owner_->lock_);
    write_pending_ = false;
    if (ok) ++owner_->record(index_).sent;
    owner_->changed_.notify_all();
  }

  void OnCancel() override {
    std::lock_guard<std::mutex> hold(owner_->lock_);
    owner_->record(index_).cancelled = true;
    owner_->changed_.notify_all();
  }

  void OnDone() override {
    std::lock_guard<std::mutex> hold(owner_->lock_);
    owner_->record(index_).done = true;
    owner_->changed_.notify_all();
  }

 private:
  GrpcStandin* const owner_;
  const int index_;
  SerializedSonderRequest request_;
  SerializedSonderResponse response_;
  bool write_pending_ = false;  // Guarded by the owner's lock.
  bool finish_called_ = false;  // Guarded by the owner's lock.
  bool reading_stopped_ = false;  // Guarded by the owner's lock.
};

class GrpcStandin::Service : public orvane::internal::speech::SonderAllgate::CallbackService {
 public:
  explicit Service(GrpcStandin* owner) : owner_(owner) {}

  grpc::ServerBidiReactor<SerializedSonderRequest, SerializedSonderResponse>* Vocari(
      grpc::CallbackServerContext* context) override {
    Reactor* reactor;
    int index;
    {
      std::lock_guard<std::mutex> hold(owner_->lock_);
      index = owner_->first_kept_ + static_cast<int>(owner_->exchanges_.size());
      owner_->exchanges_.emplace_back();
      Exchange& exchange = owner_->exchanges_.back();
      const auto& metadata = context->client_metadata();
      const auto found = metadata.find("authorization");
      if (found != metadata.end()) {
        exchange.has_authorization = true;
        exchange.authorization.assign(found->second.data(), found->second.size());
      }
      reactor = owner_->reactors_.emplace(index, std::make_unique<Reactor>(owner_, index))
                    .first->second.get();
      owner_->changed_.notify_all();
    }
    reactor->Begin();
    std::optional<Script> script;
    const bool scripted = owner_->TakeScriptAtArrival(&script);
    std::lock_guard<std::mutex> hold(owner_->lock_);
    // The thread marks its end under the lock, which is held here until it is listed.
    GrpcStandin* owner = owner_;
    if (scripted) {
      owner_->script_threads_.emplace(
          index, std::thread([owner, reactor, index, script = std::move(script)]() mutable {
            owner->RunScript(reactor, index, std::move(script));
            owner->MarkScriptEnded(index);
          }));
    } else {
      owner_->script_threads_.emplace(index, std::thread([owner, reactor, index] {
                                        owner->RunRecognizer(reactor, index);
                                        owner->MarkScriptEnded(index);
                                      }));
    }
    return reactor;
  }

 private:
  GrpcStandin* const owner_;
};

GrpcStandin::GrpcStandin() : service_(std::make_unique<Service>(this)) {}

std::unique_ptr<GrpcStandin> GrpcStandin::Start(const std::string& certificate_path,
                                                const std::string& key_path, std::string* error,
                                                int port) {
  std::unique_ptr<GrpcStandin> standin(new GrpcStandin());
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (certificate_path.empty()) {
    credentials = grpc::InsecureServerCredentials();
  } else {
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    if (!ReadFile(key_path, &pair.private_key) ||
        !ReadFile(certificate_path, &pair.cert_chain)) {
      *error = "cannot read the server certificate or key";
      return nullptr;
    }
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back(pair);
    credentials = grpc::SslServerCredentials(options);
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &standin->port_);
  builder.RegisterService(standin->service_.get());
  // A port in use is an error, never a port shared with another server.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Clients may ping as often as their keep-alive says (the tests' is short) without
  // being told to calm down: a dead connection, not the server's policy, is what
  // ends a call in the keep-alive tests.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Large enough for the oversized responses the tests send on purpose.
  builder.SetMaxSendMessageSize(64 * 1024 * 1024);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  standin->server_ = builder.BuildAndStart();
  if (!standin->server_ || standin->port_ == 0) {
    *error = "the gRPC server did not start on 127.0.0.1:" + std::to_string(port);
    return nullptr;
  }
  return standin;
}

GrpcStandin::~GrpcStandin() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Every script finishes its call once it sees |stopping_|; the shutdown waits
  // for that (bounded), and no new call starts afterwards.
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
  }
  std::map<int, std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    threads.swap(script_threads_);
  }
  for (auto& entry : threads) entry.second.join();
}

void GrpcStandin::MarkScriptEnded(int index) {
  std::lock_guard<std::mutex> hold(lock_);
  ended_scripts_.insert(index);
  record(index).script_ended = true;
  changed_.notify_all();
}

void GrpcStandin::ReleaseEnded() {
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Reactor>> reactors;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = ended_scripts_.begin(); it != ended_scripts_.end();) {
      const int index = *it;
      // Until gRPC is done with the call it may still call the reactor.
      if (!record(index).done) {
        ++it;
        continue;
      }
      auto thread = script_threads_.find(index);
      if (thread != script_threads_.end()) {
        threads.push_back(std::move(thread->second));
        script_threads_.erase(thread);
      }
      auto reactor = reactors_.find(index);
      if (reactor != reactors_.end()) {
        reactors.push_back(std::move(reactor->second));
        reactors_.erase(reactor);
      }
      // What a record holds goes at once, even while an older exchange keeps the
      // record itself in place.
      std::vector<speech::sonder::SonderRequest>().swap(record(index).requests);
      std::string().swap(record(index).preamble_audio);
      std::string().swap(record(index).audio);
      std::string().swap(record(index).answer_speech);
      released_.insert(index);
      it = ended_scripts_.erase(it);
    }
    // The oldest records go while they are released; one still open keeps those after
    // it until it ends. The vector keeps its capacity, so a long run reuses it.
    size_t drop = 0;
    while (drop < exchanges_.size() && released_.erase(first_kept_ + static_cast<int>(drop)) > 0)
      ++drop;
    exchanges_.erase(exchanges_.begin(), exchanges_.begin() + drop);
    first_kept_ += static_cast<int>(drop);
  }
  // Each has returned already.
  for (std::thread& thread : threads) thread.join();
}

GrpcStandin::Exchange& GrpcStandin::record(int index) { return exchanges_[index - first_kept_]; }

std::string GrpcStandin::target() const { return "127.0.0.1:" + std::to_string(port_); }

void GrpcStandin::AddScript(Script script) {
  std::lock_guard<std::mutex> hold(lock_);
  scripts_.push_back(std::move(script));
}

void GrpcStandin::SetRecognizer(RecognizerFactory factory, AnswerMaker answer) {
  std::lock_guard<std::mutex> hold(lock_);
  recognizer_factory_ = std::move(factory);
  answer_maker_ = std::move(answer);
}

// static
std::string GrpcStandin::DefaultAnswer(const std::string& recognized) {
  if (Lowercase(recognized).find("time") != std::string::npos) {
    const time_t now = time(nullptr);
    struct tm local;
    char text[64];
    if (localtime_r(&now, &local) && strftime(text, sizeof(text), "It is %I:%M %p.", &local)) {
      // "It is 09:05 PM." reads better without the leading zero.
      std::string answer(text);
      if (answer.compare(6, 1, "0") == 0) answer.erase(6, 1);
      return answer;
    }
  }
  if (recognized.empty()) return "Sorry, I did not catch that.";
  return "You said: " + recognized + ".";
}

void GrpcStandin::SetTextAnswer(TextAnswerMaker answer) {
  std::lock_guard<std::mutex> hold(lock_);
  text_answer_maker_ = std::move(answer);
}

void GrpcStandin::AddScriptFor(const std::string& marker, Script script) {
  std::lock_guard<std::mutex> hold(lock_);
  marked_scripts_.emplace_back(marker, std::move(script));
}

bool GrpcStandin::TakeScriptAtArrival(std::optional<Script>* script) {
  std::lock_guard<std::mutex> hold(lock_);
  script->reset();
  if (!marked_scripts_.empty()) return true;
  if (next_script_ < scripts_.size()) {
    *script = scripts_[next_script_++];
    return true;
  }
  if (recognizer_factory_) return false;
  *script = Script{Step::WaitHalfClose()};
  return true;
}

GrpcStandin::Script GrpcStandin::TakeScriptByContent(int index) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, kScriptWaitBound, [&] {
    const Exchange& exchange = record(index);
    return !exchange.requests.empty() || exchange.half_closed || exchange.cancelled || stopping_;
  });
  const Exchange& exchange = record(index);
  if (!exchange.requests.empty()) {
    const std::string first = exchange.requests.front().SerializeAsString();
    for (auto it = marked_scripts_.begin(); it != marked_scripts_.end(); ++it) {
      if (first.find(it->first) == std::string::npos) continue;
      Script script = std::move(it->second);
      marked_scripts_.erase(it);
      return script;
    }
  }
  if (next_script_ < scripts_.size()) return scripts_[next_script_++];
  return {Step::WaitHalfClose()};
}

int GrpcStandin::exchange_count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return first_kept_ + static_cast<int>(exchanges_.size());
}

int GrpcStandin::first_kept() const {
  std::lock_guard<std::mutex> hold(lock_);
  return first_kept_;
}

GrpcStandin::Exchange GrpcStandin::exchange(int index) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (index < first_kept_ || index >= first_kept_ + static_cast<int>(exchanges_.size()))
    return Exchange();
  return exchanges_[index - first_kept_];
}

speech::audio::test::DecodedFlac GrpcStandin::DecodeFlacAudio(int index) const {
  const Exchange record = exchange(index);
  const std::string stream = record.preamble_audio + record.audio;
  return speech::audio::test::DecodeFlac(std::vector<uint8_t>(stream.begin(), stream.end()));
}

bool GrpcStandin::WaitFor(const std::function<bool(const std::vector<Exchange>&)>& condition,
                          base::TimeDelta timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::microseconds(timeout.InMicroseconds()),
                           [&] { return condition(exchanges_); });
}

void GrpcStandin::RunScript(Reactor* reactor, int index, std::optional<Script> taken) {
  const Script script = taken ? std::move(*taken) : TakeScriptByContent(index);
  // Waits, under the lock, until |ready| holds or the call or the stand-in ends.
  // True when |ready| holds.
  // A half-close also ends every wait but KeepOpen's: nothing more will arrive.
  auto wait = [&](const std::function<bool(const Exchange&)>& ready,
                  bool through_half_close = false) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, through_half_close ? std::chrono::seconds(120) : kScriptWaitBound,
                      [&] {
                        const Exchange& exchange = record(index);
                        return ready(exchange) || exchange.cancelled || stopping_ ||
                               (exchange.half_closed && !through_half_close);
                      });
    return ready(record(index));
  };
  bool open = true;
  for (const Step& step : script) {
    if (!open) break;
    switch (step.kind) {
      case Step::kWaitRequests:
        open = wait([&](const Exchange& e) {
          return static_cast<int>(e.requests.size()) >= step.count;
        });
        break;
      case Step::kWaitEndOfData:
        open = wait([](const Exchange& e) { return e.end_of_data; });
        break;
      case Step::kWaitAudioBytes:
        open = wait([&](const Exchange& e) {
          return static_cast<int>(e.audio.size()) >= step.count;
        });
        break;
      case Step::kWaitHalfClose:
        open = wait([](const Exchange& e) { return e.half_closed; });
        break;
      case Step::kWaitUntil:
        open = step.ready && wait(step.ready);
        break;
      case Step::kSend:
        reactor->Write(step.response.SerializeAsString());
        break;
      case Step::kSendRaw:
        reactor->Write(step.raw);
        break;
      case Step::kFinish:
        reactor->FinishWith(grpc::Status(static_cast<grpc::StatusCode>(step.status_code),
                                         step.message));
        return;
      case Step::kEcho: {
        const std::string bytes = step.response.SerializeAsString();
        size_t answered = 0;
        for (;;) {
          size_t received;
          {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait_for(hold, std::chrono::seconds(120), [&] {
              const Exchange& e = record(index);
              return e.requests.size() > answered || e.half_closed || e.cancelled || stopping_;
            });
            const Exchange& e = record(index);
            received = e.requests.size();
            if (received == answered) break;
          }
          for (; answered < received; ++answered) reactor->Write(bytes);
        }
        open = false;
        break;
      }
      case Step::kKeepOpen:
        wait([](const Exchange&) { return false; }, /*through_half_close=*/true);
        open = false;
        break;
      case Step::kStopReading:
        reactor->StopReading();
        break;
      case Step::kSendForever: {
        const std::string bytes = step.response.SerializeAsString();
        // Each write waits for the client to take the last (bounded); a call that
        // ended fails the next.
        while (reactor->Write(bytes)) {
        }
        open = false;
        break;
      }
    }
  }
  bool cancelled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled = record(index).cancelled || stopping_;
  }
  reactor->FinishWith(cancelled ? grpc::Status::CANCELLED : grpc::Status::OK);
}

void GrpcStandin::RunRecognizer(Reactor* reactor, int index) {
  namespace sonder = speech::sonder;
  RecognizerFactory factory;
  AnswerMaker answer_maker;
  TextAnswerMaker text_answer_maker;
  {
    std::lock_guard<std::mutex> hold(lock_);
    factory = recognizer_factory_;
    answer_maker = answer_maker_;
    text_answer_maker = text_answer_maker_;
  }
  std::unique_ptr<Recognizer> recognizer = factory();
  // The audio's rate is known from the first FLAC header; until then, 16 kHz.
  std::vector<int16_t> samples;
  int sample_rate = 16000;
  bool begun = false;
  size_t fed = 0;
  bool speaking = false;
  size_t seen_bytes = 0;
  for (;;) {
    std::string preamble, audio;
    std::optional<sonder::SonderRequest> first_request;
    bool input_ended;
    {
      std::unique_lock<std::mutex> hold(lock_);
      // A client that stops sending without ending its audio ends the question too.
      const bool arrived = changed_.wait_for(hold, kScriptWaitBound, [&] {
        const Exchange& e = record(index);
        return e.preamble_audio.size() + e.audio.size() > seen_bytes || e.end_of_data ||
               e.half_closed || e.cancelled || stopping_;
      });
      const Exchange& e = record(index);
      if (e.cancelled || stopping_) {
        hold.unlock();
        reactor->FinishWith(grpc::Status::CANCELLED);
        return;
      }
      preamble = e.preamble_audio;
      audio = e.audio;
      seen_bytes = preamble.size() + audio.size();
      input_ended = e.end_of_data || e.half_closed || !arrived;
      if (input_ended && seen_bytes == 0 && !e.requests.empty()) {
        first_request = e.requests.front();
      }
    }
    // An exchange without audio (a check-in, a text query) ends in success once
    // the client has ended its input; a text query may get an answer first.
    if (input_ended && seen_bytes == 0) {
      std::string query;
      if (text_answer_maker && first_request && FindTextQuery(*first_request, &query)) {
        for (const sonder::SonderResponse& response : text_answer_maker(query)) {
          reactor->Write(response.SerializeAsString());
        }
      }
      reactor->Write(
          StatusResponse(speech::sonder::SONDER_STATUS_DONE_SUCCESS).SerializeAsString());
      reactor->FinishWith(grpc::Status::OK);
      return;
    }
    samples.clear();
    DecodeUpload(preamble, &samples, &sample_rate);
    DecodeUpload(audio, &samples, &sample_rate);
    if (!begun && (!samples.empty() || input_ended)) {
      std::string error;
      if (!recognizer || !recognizer->Begin(sample_rate, &error)) {
        reactor->FinishWith(grpc::Status(grpc::StatusCode::INTERNAL,
                                         "the recognizer cannot run: " + error));
        return;
      }
      begun = true;
    }
    // In steps of 100 ms, so that speech and the quiet after it are told apart
    // however the audio arrives.
    bool ended_speech = false;
    while (samples.size() > fed && !ended_speech) {
      const size_t step = std::min<size_t>(samples.size() - fed, sample_rate / 10);
      recognizer->Process(samples.data() + fed, step);
      fed += step;
      const bool in_speech = recognizer->InSpeech();
      if (!speaking && in_speech) {
        speaking = true;
        reactor->Write(EndpointerResponse(0).SerializeAsString());
      }
      ended_speech = speaking && !in_speech;
    }
    if (ended_speech || input_ended ||
        fed >= static_cast<size_t>(kMaxQuestionSeconds) * sample_rate) {
      break;
    }
  }
  reactor->Write(EndpointerResponse(1).SerializeAsString());
  const std::string recognized = recognizer->End();
  const std::string answer = answer_maker(recognized);
  reactor->Write(FinalResponse(recognized).SerializeAsString());
  std::string error;
  const std::string speech = SpeakOpus(answer, &error);
  {
    std::lock_guard<std::mutex> hold(lock_);
    Exchange& e = record(index);
    e.recognized = recognized;
    e.answer = answer;
    e.answer_speech = speech;
    changed_.notify_all();
  }
  if (speech.empty()) {
    reactor->FinishWith(grpc::Status(grpc::StatusCode::INTERNAL, error));
    return;
  }
  reactor->Write(SpeechOutputResponse(answer).SerializeAsString());
  // Two chunks of one utterance, as the service streams it.
  const size_t half = speech.size() / 2;
  reactor->Write(TtsResponse(speech.substr(0, half), false).SerializeAsString());
  reactor->Write(TtsResponse(speech.substr(half), true).SerializeAsString());
  reactor->Write(StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS).SerializeAsString());
  reactor->FinishWith(grpc::Status::OK);
}

}  // namespace test
}  // namespace vocari
