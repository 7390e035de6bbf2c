// Costs of the speech-service transports, each beside a reference measured in the
// same run:
//  - a request/response round trip through GrpcTransport against a bare gRPC
//    synchronous bidirectional client on the same stand-in, plaintext and TLS;
//  - setting up an exchange (channel, handshake, network thread, first round
//    trip) against a new call on a reused channel;
//  - PayloadUnpacker throughput for 3.2 KB frames in 16 KB reads against memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/sonderclient/transport/grpc_transport.h"
#include "internal/sonderclient/transport/payload_framing.h"

namespace vocari {
namespace {

using orvane::internal::speech::SerializedSonderRequest;
using orvane::internal::speech::SerializedSonderResponse;
using test::GrpcStandin;
using Step = GrpcStandin::Step;

// Counts responses and quits the running loop at each one.
class CountingHandler : public Transport::StreamHandler {
 public:
  void OnConnectionUp() override {}
  void OnConnectionRetry() override {}
  void HandleResponse(const speech::sonder::SonderResponse&) override {
    ++responses;
    // Moving the closure out spends it, so a response that comes when no round trip is waiting
    // only raises the count.
    if (quit) std::move(quit).Run();
  }
  void HandleCommunicationError(const std::string& code, const std::string& message) override {
    // An error must quit the loop as well, or RoundTrip would wait for a response that cannot
    // come. The count stays as it was, which is how RoundTrip tells failure from success.
    error = code + " " + message;
    if (quit) std::move(quit).Run();
  }
  int responses = 0;
  std::string error;
  base::OnceClosure quit;
};

// One stand-in (plaintext or TLS) with the factory that reaches it.
struct Setup {
  explicit Setup(bool tls) {
    std::string error;
    if (tls) {
      ca = vocari_client::net::test::TestCertificateAuthority::Create(
          vocari_client::net::test::TestKeyType::kEcP256, "Bench Root", &error);
      ca->IssueServerCertificate({"127.0.0.1"}, vocari_client::net::test::TestKeyType::kEcP256,
                                 &certificate, &error);
      vocari_client::net::CertReader::SetRootCertificatesForTesting(ca->certificate_pem());
      standin = GrpcStandin::Start(certificate.certificate_path, certificate.key_path, &error);
    } else {
      standin = GrpcStandin::Start("", "", &error);
    }
    GrpcTransportSettings settings;
    if (!tls) settings.plaintext_test_target = standin->target();
    factory = std::make_unique<GrpcTransportFactory>(settings);
  }
  // The root is set through a static function and so outlives this object unless cleared; clearing
  // it keeps one benchmark's root out of the next. It also runs for plaintext, where no root was
  // set.
  ~Setup() { vocari_client::net::CertReader::ClearRootCertificatesForTesting(); }

  // Queues the script for one call. Benchmarks that keep a single stream open call it once; those
  // that open a new call in each iteration must call it each time.
  void Echo() {
    speech::sonder::SonderResponse response;
    response.set_response_text(std::string(200, 'r'));
    standin->AddScript({Step::Echo(response)});
  }

  std::unique_ptr<vocari_client::net::test::TestCertificateAuthority> ca;
  vocari_client::net::test::TestCertificate certificate;
  std::unique_ptr<GrpcStandin> standin;
  std::unique_ptr<GrpcTransportFactory> factory;
};

// Carries no end_of_data, so the upstream stays open however many packets a benchmark sends.
speech::sonder::SonderRequest Packet() {
  speech::sonder::SonderRequest request;
  request.set_service(std::string(200, 'a'));
  return request;
}

// Sends one packet and runs a fresh loop until the handler quits it; success means exactly one
// more response than before. Callers must stop at the first false: after an error the transport is
// COMPLETED and drops the next Send, so nothing would quit the next loop.
bool RoundTrip(Transport* transport, CountingHandler* handler) {
  base::test::RunLoop loop;
  handler->quit = loop.QuitClosure();
  const int before = handler->responses;
  transport->Send(Packet());
  loop.Run();
  return handler->responses == before + 1;
}

void BM_RoundTripGrpcTransport(benchmark::State& state) {
  // Must exist before the transport, whose constructor takes the current sequence's task runner;
  // RoundTrip's loop runs on it too.
  base::test::TaskEnvironment environment;
  Setup setup(state.range(0) != 0);
  setup.Echo();
  // Declared before the transport so that it is destroyed after it, since the transport only
  // borrows the handler.
  CountingHandler handler;
  auto transport = setup.factory->Create(&handler, setup.standin->target(), "token");
  transport->Start();
  for (auto _ : state) {
    if (!RoundTrip(transport.get(), &handler)) {
      state.SkipWithError(("round trip failed: " + handler.error).c_str());
      break;
    }
  }
  state.SetLabel(state.range(0) ? "tls" : "plaintext");
}
// Argument 0 is plaintext and 1 is TLS. Much of a round trip is spent waiting for other threads,
// so wall time is measured, not this thread's CPU time.
BENCHMARK(BM_RoundTripGrpcTransport)->Arg(0)->Arg(1)->UseRealTime();

void BM_RoundTripBareGrpc(benchmark::State& state) {
  Setup setup(state.range(0) != 0);
  setup.Echo();
  const SonderChannel channel =
      CreateSonderChannel(setup.standin->target(), setup.factory->channel_config());
  auto stub = orvane::internal::speech::SonderAllgate::NewStub(channel.channel);
  grpc::ClientContext context;
  auto stream = stub->Vocari(&context);
  SerializedSonderRequest request;
  request.set_serialized_request(Packet().SerializeAsString());
  SerializedSonderResponse response;
  for (auto _ : state) {
    // Both calls block on this thread, so no task environment or run loop takes part in the
    // reference figure.
    if (!stream->Write(request) || !stream->Read(&response)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  // Ending the call comes after the loop and is not timed, unlike in BM_CallOnReusedChannel, where
  // it is part of each iteration.
  stream->WritesDone();
  stream->Finish();
  state.SetLabel(state.range(0) ? "tls" : "plaintext");
}
BENCHMARK(BM_RoundTripBareGrpc)->Arg(0)->Arg(1)->UseRealTime();

// A new transport per exchange: channel, connection (and handshake), network
// thread, one round trip, teardown.
void BM_ExchangeSetupGrpcTransport(benchmark::State& state) {
  base::test::TaskEnvironment environment;
  Setup setup(state.range(0) != 0);
  for (auto _ : state) {
    setup.Echo();
    // Handler and transport live inside the loop body, so destroying them counts towards the
    // iteration, and the transport goes first.
    CountingHandler handler;
    auto transport = setup.factory->Create(&handler, setup.standin->target(), "token");
    transport->Start();
    if (!RoundTrip(transport.get(), &handler)) {
      state.SkipWithError(("round trip failed: " + handler.error).c_str());
      break;
    }
  }
  state.SetLabel(state.range(0) ? "tls" : "plaintext");
}
BENCHMARK(BM_ExchangeSetupGrpcTransport)->Arg(0)->Arg(1)->UseRealTime();

// A new call on a channel that stays connected: one round trip, then finish.
void BM_CallOnReusedChannel(benchmark::State& state) {
  Setup setup(state.range(0) != 0);
  const SonderChannel channel =
      CreateSonderChannel(setup.standin->target(), setup.factory->channel_config());
  auto stub = orvane::internal::speech::SonderAllgate::NewStub(channel.channel);
  SerializedSonderRequest request;
  request.set_serialized_request(Packet().SerializeAsString());
  SerializedSonderResponse response;
  for (auto _ : state) {
    setup.Echo();
    // A ClientContext serves one call only, so each iteration needs its own; the channel and stub
    // are what is reused.
    grpc::ClientContext context;
    auto stream = stub->Vocari(&context);
    if (!stream->Write(request) || !stream->Read(&response)) {
      state.SkipWithError("round trip failed");
      break;
    }
    stream->WritesDone();
    stream->Finish();
  }
  state.SetLabel(state.range(0) ? "tls" : "plaintext");
}
BENCHMARK(BM_CallOnReusedChannel)->Arg(0)->Arg(1)->UseRealTime();

// 3.2 KB responses (100 ms of FLAC-sized payload), framed back to back.
std::string FramedStream(int frames) {
  std::string stream;
  PayloadPacker packer(&stream);
  speech::sonder::SonderResponse response;
  response.set_response_text(std::string(3200, 'p'));
  for (int i = 0; i < frames; ++i) packer.Pack(response);
  return stream;
}

// About five frames fit in one read (16384 / 3200 is 5.12), so reads usually end inside a frame
// and the unpacker has to carry the rest over to the next one.
constexpr size_t kReadSize = 16 * 1024;

void BM_PayloadUnpacker(benchmark::State& state) {
  const std::string stream = FramedStream(256);
  // Kept across iterations without a Reset: the stream ends on a frame boundary, so a full pass
  // leaves nothing buffered for the next.
  PayloadUnpacker unpacker;
  speech::sonder::SonderResponse response;
  int64_t messages = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kReadSize) {
      // The last piece is cut to what remains of the stream. Draining after each Append leaves at
      // most a partial frame waiting.
      unpacker.Append(stream.data() + at, std::min(kReadSize, stream.size() - at));
      while (unpacker.Unpack(&response) == PayloadUnpacker::kMessage) ++messages;
    }
  }
  benchmark::DoNotOptimize(messages);
  // Counts framed bytes, length prefixes included, the same basis as the memcpy reference.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_PayloadUnpacker);

// Walks the same stream in the same read sizes as BM_PayloadUnpacker, copying each piece into one
// reused buffer, so the two throughput figures compare directly.
void BM_MemcpyReference(benchmark::State& state) {
  const std::string stream = FramedStream(256);
  std::vector<char> target(kReadSize);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kReadSize) {
      memcpy(target.data(), stream.data() + at, std::min(kReadSize, stream.size() - at));
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_MemcpyReference);

}  // namespace
}  // namespace vocari
