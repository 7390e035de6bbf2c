/*
 * Plays a whole client connection on one thread: the handler connects through a scripted socket,
 * takes the input as server bytes, and its callbacks write into locals of this function. Control
 * alternates between feeding bytes and draining the mock-time runner, so one piece is handled
 * before the next arrives. Once the error is in, the bytes the client wrote are cut into frames
 * and counted against the deliveries.
 */
#include "internal/relayon/testing/kestrel_frame_fuzz_entry.h"

#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/relayon/connection_handler_impl.h"
#include "internal/relayon/kestrel.pb.h"
#include "internal/relayon/testing/kestrel_golden_frames.h"
#include "internal/relayon/testing/scripted_push_socket.h"

namespace vocari_client {
namespace relayon {
namespace test {

FrameDecoderOutcome RunKestrelFrameDecoder(const uint8_t* data, size_t size, size_t chunk) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context(runner);
  ScriptedSocketFactory factory;
  FrameDecoderOutcome outcome;
  {
    // The inner scope destroys the handler while the runner, the factory and the outcome that its
    // callbacks point to still exist.
    ConnectionHandlerImpl handler(&factory);
    size_t reads_at_error = 0;
    handler.Init(
        base::BindRepeating([](kestrel_proto::LoginRequest* login) {
          login->set_id("fuzz");
          login->set_domain("fuzz");
          login->set_user("1");
          login->set_resource("1");
          login->set_auth_token("2");
        }),
        base::BindRepeating(
            [](FrameDecoderOutcome* outcome, uint8_t,
               std::unique_ptr<google::protobuf::MessageLite> message) {
              CHECK_EQ(outcome->errors, 0) << "A delivery after an error";
              CHECK(message);
              ++outcome->deliveries;
            },
            &outcome),
        base::BindRepeating(
            [](FrameDecoderOutcome* outcome, ScriptedSocketFactory* factory, size_t* reads,
               std::unique_ptr<RelayonError> error) {
              CHECK(error);
              ++outcome->errors;
              CHECK_EQ(outcome->errors, 1) << "A second error";
              outcome->error_code = error->code;
              *reads = factory->last()->read_requests().size();
            },
            &outcome, &factory, &reads_at_error));
    handler.Connect("127.0.0.1", 5228, 42);
    // Runs what is due now without advancing mock time, so tasks posted with a delay stay pending.
    runner->RunUntilIdle();
    ScriptedConnection* connection = factory.last();
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (chunk == 0 || chunk >= input.size()) {
      connection->Feed(input);
      runner->RunUntilIdle();
    } else {
      // Ten bytes with a chunk of 4 arrive as 4, 4 and 2, since substr clamps the last piece.
      // Feeding stops at the first error.
      for (size_t at = 0; at < input.size() && outcome.errors == 0; at += chunk) {
        connection->Feed(input.substr(at, chunk));
        runner->RunUntilIdle();
      }
    }
    // Input that is valid to its last byte has raised no error yet; closing the stream produces
    // the one the checks below expect.
    if (outcome.errors == 0) {
      connection->EndStream();
      runner->RunUntilIdle();
    }
    CHECK_EQ(outcome.errors, 1) << "The run ended without its error";
    CHECK_EQ(connection->read_requests().size(), reads_at_error) << "A read after the error";
    // The login write, then one acknowledgement per delivery (a write may join several).
    CHECK(!connection->writes().empty() && connection->writes()[0][0] == 42);
    std::string after_login;
    // Write 0 holds the login and is skipped. The rest are joined before splitting because write
    // boundaries need not match frame boundaries.
    for (size_t i = 1; i < connection->writes().size(); ++i)
      after_login += connection->writes()[i];
    int acks = 0;
    for (const KestrelTestFrame& frame : SplitKestrelFrames(after_login)) {
      CHECK_EQ(frame.tag, kIqStanzaTag);
      ++acks;
    }
    CHECK_EQ(acks, outcome.deliveries) << "A delivery without its acknowledgement";
  }
  runner->ClearPendingTasks();
  return outcome;
}

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client
