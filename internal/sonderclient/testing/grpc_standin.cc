#include "internal/sonderclient/testing/grpc_standin.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/sonder_allgate.grpc.pb.h"

namespace vocari {
namespace test {

namespace {

using orvane::internal::speech::SerializedSonderRequest;
using orvane::internal::speech::SerializedSonderResponse;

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

}  // namespace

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

// One "Vocari" call. Owned by the stand-in until it is destroyed; gRPC calls it
// on its own threads, the script thread writes and finishes through it.
class GrpcStandin::Reactor
    : public grpc::ServerBidiReactor<SerializedSonderRequest, SerializedSonderResponse> {
 public:
  Reactor(GrpcStandin* owner, int index) : owner_(owner), index_(index) {}

  void Begin() { StartRead(&request_); }

  // Script thread: one write at a time, waiting for its completion.
  void Write(const std::string& bytes) {
    {
      std::lock_guard<std::mutex> hold(owner_->lock_);
      // Never a second write while one is pending; nothing more once the call ends.
      if (write_pending_ || finish_called_ || owner_->exchanges_[index_].cancelled ||
          owner_->stopping_) {
        return;
      }
      write_pending_ = true;
    }
    response_.set_serialized_response(bytes);
    StartWrite(&response_);
    std::unique_lock<std::mutex> hold(owner_->lock_);
    owner_->changed_.wait_for(hold, kScriptWaitBound, [&] {
      return !write_pending_ || owner_->exchanges_[index_].cancelled || owner_->stopping_;
    });
  }

  void FinishWith(const grpc::Status& status) {
    {
      std::lock_guard<std::mutex> hold(owner_->lock_);
      if (finish_called_) return;
      finish_called_ = true;
      owner_->exchanges_[index_].finished = true;
    }
    Finish(status);
  }

  void OnReadDone(bool ok) override {
    {
      std::lock_guard<std::mutex> hold(owner_->lock_);
      Exchange& exchange = owner_->exchanges_[index_];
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
    }
    StartRead(&request_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> hold(owner_->lock_);
    write_pending_ = false;
    owner_->changed_.notify_all();
  }

  void OnCancel() override {
    std::lock_guard<std::mutex> hold(owner_->lock_);
    owner_->exchanges_[index_].cancelled = true;
    owner_->changed_.notify_all();
  }

  void OnDone() override {
    std::lock_guard<std::mutex> hold(owner_->lock_);
    owner_->exchanges_[index_].done = true;
    owner_->changed_.notify_all();
  }

 private:
  GrpcStandin* const owner_;
  const int index_;
  SerializedSonderRequest request_;
  SerializedSonderResponse response_;
  bool write_pending_ = false;  // Guarded by the owner's lock.
  bool finish_called_ = false;  // Guarded by the owner's lock.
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
      index = static_cast<int>(owner_->exchanges_.size());
      owner_->exchanges_.emplace_back();
      Exchange& exchange = owner_->exchanges_.back();
      const auto& metadata = context->client_metadata();
      const auto found = metadata.find("authorization");
      if (found != metadata.end()) {
        exchange.has_authorization = true;
        exchange.authorization.assign(found->second.data(), found->second.size());
      }
      owner_->reactors_.push_back(std::make_unique<Reactor>(owner_, index));
      reactor = owner_->reactors_.back().get();
      owner_->changed_.notify_all();
    }
    reactor->Begin();
    Script script = owner_->TakeScript();
    std::lock_guard<std::mutex> hold(owner_->lock_);
    owner_->script_threads_.emplace_back(&GrpcStandin::RunScript, owner_, reactor, index,
                                         std::move(script));
    return reactor;
  }

 private:
  GrpcStandin* const owner_;
};

GrpcStandin::GrpcStandin() : service_(std::make_unique<Service>(this)) {}

std::unique_ptr<GrpcStandin> GrpcStandin::Start(const std::string& certificate_path,
                                                const std::string& key_path, std::string* error) {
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
  builder.AddListeningPort("127.0.0.1:0", credentials, &standin->port_);
  builder.RegisterService(standin->service_.get());
  // Large enough for the oversized responses the tests send on purpose.
  builder.SetMaxSendMessageSize(64 * 1024 * 1024);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  standin->server_ = builder.BuildAndStart();
  if (!standin->server_ || standin->port_ == 0) {
    *error = "the gRPC server did not start";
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
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    threads.swap(script_threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

std::string GrpcStandin::target() const { return "127.0.0.1:" + std::to_string(port_); }

void GrpcStandin::AddScript(Script script) {
  std::lock_guard<std::mutex> hold(lock_);
  scripts_.push_back(std::move(script));
}

GrpcStandin::Script GrpcStandin::TakeScript() {
  std::lock_guard<std::mutex> hold(lock_);
  if (next_script_ < scripts_.size()) return scripts_[next_script_++];
  return {Step::WaitHalfClose()};
}

int GrpcStandin::exchange_count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(exchanges_.size());
}

GrpcStandin::Exchange GrpcStandin::exchange(int index) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (index < 0 || index >= static_cast<int>(exchanges_.size())) return Exchange();
  return exchanges_[index];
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

void GrpcStandin::RunScript(Reactor* reactor, int index, Script script) {
  // Waits, under the lock, until |ready| holds or the call or the stand-in ends.
  // True when |ready| holds.
  // A half-close also ends every wait but KeepOpen's: nothing more will arrive.
  auto wait = [&](const std::function<bool(const Exchange&)>& ready,
                  bool through_half_close = false) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, through_half_close ? std::chrono::seconds(120) : kScriptWaitBound,
                      [&] {
                        const Exchange& exchange = exchanges_[index];
                        return ready(exchange) || exchange.cancelled || stopping_ ||
                               (exchange.half_closed && !through_half_close);
                      });
    return ready(exchanges_[index]);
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
              const Exchange& e = exchanges_[index];
              return e.requests.size() > answered || e.half_closed || e.cancelled || stopping_;
            });
            const Exchange& e = exchanges_[index];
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
    }
  }
  bool cancelled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled = exchanges_[index].cancelled || stopping_;
  }
  reactor->FinishWith(cancelled ? grpc::Status::CANCELLED : grpc::Status::OK);
}

}  // namespace test
}  // namespace vocari
