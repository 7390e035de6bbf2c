// The handler with the real client and HTTP transport over the HTTP client library,
// against the local HTTP stand-in of the speech service.
#include "internal/vocari/controller/camera_data_upload_handler/camera_data_upload_handler.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/task/sequenced_task_runner.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "contrib/platform/audio/audio_input_types.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/sonderclient/proto/audio.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/video_writer.pb.h"
#include "internal/sonderclient/sonder_client_config.h"
#include "internal/sonderclient/testing/http_standin.h"
#include "internal/sonderclient/testing/response_builders.h"

namespace vocari_client {
namespace {

namespace sonder = speech::sonder;
using vocari::test::HttpStandin;

// Records the thread it is destroyed on.
class ThreadCheckedHandler : public CameraDataUploadHandler {
 public:
  // The handler gets the task runner of the thread that constructs it, so the test's own thread
  // plays the manager thread and its tasks run only while a test pumps the loop.
  ThreadCheckedHandler(const InternalConfig& config, net::HttpConnectionFactory* factory,
                       base::OnceCallback<void(bool)> result, std::thread::id* destroyed_on)
      : CameraDataUploadHandler(config, factory, std::move(result),
                                base::SequencedTaskRunner::GetCurrentDefault()),
        destroyed_on_(destroyed_on) {}
  // Writes through a borrowed pointer, so the fixture's field must outlive the handler.
  ~ThreadCheckedHandler() override { *destroyed_on_ = std::this_thread::get_id(); }

 private:
  std::thread::id* const destroyed_on_;
};

class CameraDataUploadHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    standin_ = HttpStandin::Start();
    ASSERT_TRUE(standin_);
    connections_.set_allow_plain_http_for_testing(true);
    config_.server_uri = standin_->address();
    // A host name under .invalid never resolves. ConfigurationOfTheUpload expects this value to be
    // replaced by server_uri, so a handler that kept it would be noticed.
    config_.sonder_grpc_server_uri = "grpc.invalid:443";
    config_.trigger_application_id = "trigger-app";
    config_.device_id = "device-7";
    config_.device_info.device_model_id = "model-3";
  }
  void TearDown() override {
    // Null after Delete, which keeps a handler from being deleted twice. A test that stopped early
    // at a failed ASSERT still has its handler deleted here.
    if (handler_) handler_->DeleteOnThread();
    base::test::RunLoop().RunUntilIdle();
  }

  // Overwrites handler_ without deleting the old one, so a test that makes several handlers must
  // call Delete in between.
  void Make() {
    handler_ = new ThreadCheckedHandler(
        config_, &connections_,
        base::BindOnce(
            [](CameraDataUploadHandlerTest* test, bool success) {
              // Appends instead of storing one flag, so a second report for the same upload shows
              // up as an extra entry.
              test->results_.push_back(success);
            },
            base::Unretained(this)),
        &destroyed_on_);
  }
  // The 2500 ms and the time 1700000010000 belong together: the configuration is expected to hold
  // their difference, 1700000007500. The defaults give a kind and flag that the tests can override
  // one by one.
  void CreateClient(int32_t kind = 3, int32_t flag = 1, const std::string& upload_id = "up-1") {
    const vocari::PlatformAudioFormat format{48000, 0, 2};
    handler_->CreateSonderClient(base::TimeDelta::FromMilliseconds(2500), format, "first",
                                 "second", 1700000010000, upload_id, "third", kind, flag);
  }
  // Deletes the handler from its own thread, as the host would at the end.
  void Delete() {
    // Called on the manager thread, where the deletion takes effect at once; from another thread
    // it waits for the loop.
    handler_->DeleteOnThread();
    handler_ = nullptr;
  }
  // The first pair's uplink once |done| holds for it. The manager thread's loop keeps
  // running meanwhile, since the uploads are its tasks; bounded by 30 s in all.
  HttpStandin::Upload WaitForUpload(bool (*done)(const HttpStandin::Upload&)) {
    HttpStandin::Upload upload;
    const auto condition = [&](const HttpStandin& s) {
      // Until the handler has opened its links there is no pair to index, so the wait goes on.
      if (s.pairs().empty()) return false;
      // Refreshed at each evaluation, so the caller gets the very snapshot for which done() held.
      upload = s.UplinkFrames(s.pairs()[0]);
      return done(upload);
    };
    // 300 rounds of at most 100 ms make the 30 s. The waits must stay short because WaitFor blocks
    // the thread that has to run the upload's tasks.
    for (int i = 0; i < 300; ++i) {
      base::test::RunLoop().RunUntilIdle();
      if (standin_->WaitFor(condition, base::TimeDelta::FromMilliseconds(100))) return upload;
    }
    // Does not stop the test; the last snapshot is returned, possibly with no frames, so callers
    // check it before indexing.
    ADD_FAILURE() << "the upload did not arrive";
    return upload;
  }
  // Static, so that its address fits the plain function pointer of WaitForUpload. The emptiness
  // check comes first because back() on an empty list is undefined.
  static bool EndsWithEndOfData(const HttpStandin::Upload& upload) {
    return !upload.frames.empty() && upload.frames.back().end_of_data();
  }

  // Declared first, so it is there before the other members and goes away after them; Make needs
  // its current task runner.
  base::test::TaskEnvironment env_;
  base::test::ScopedLogCapture logs_{false};
  net::CurlHttpConnectionFactory connections_{nullptr};
  std::unique_ptr<HttpStandin> standin_;
  InternalConfig config_;
  // A raw pointer because the handler is destroyed through DeleteOnThread, not by the fixture's
  // destructor.
  CameraDataUploadHandler* handler_ = nullptr;
  std::vector<bool> results_;
  // Stays equal to a default-constructed id, which names no thread, until a handler is destroyed.
  std::thread::id destroyed_on_;
};

TEST_F(CameraDataUploadHandlerTest, UploadsTheBytesInOrderAndReportsSuccess) {
  HttpStandin::LinkReply down;
  // Holds the reply back until OpenGate, so the upload can be inspected before an outcome can
  // exist.
  down.wait_gate = true;
  down.pieces = {HttpStandin::Frame(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS))};
  standin_->AddScript({{"down", down}});
  Make();
  CreateClient();
  // The first part is larger than the 10240-byte limit of a frame and has to be split. Together
  // the parts hold 12000 + 7003 + 300 = 19303 bytes.
  const std::string parts[] = {std::string(12000, 'a'), std::string(7000, 'b') + "xyz",
                               std::string(300, 'c')};
  // From the host's own thread: each call hops to the manager thread, in order.
  std::thread host([&] {
    for (const std::string& part : parts) handler_->SendAudioData(std::make_unique<std::string>(part));
    handler_->SetEndOfAudio();
    handler_->SendEndOfData();
  });
  // After the join all five calls have been made, and the wait below runs what they posted.
  host.join();

  const HttpStandin::Upload upload = WaitForUpload(&EndsWithEndOfData);
  ASSERT_TRUE(upload.preamble_ok);
  ASSERT_TRUE(upload.all_frames_parsed);
  // 19303 bytes at no more than 10240 each need two audio frames, and the header in front makes
  // three. Fatal because frames[0] is read next.
  ASSERT_GE(upload.frames.size(), 3u);
  const sonder::SonderRequest& header = upload.frames[0];
  EXPECT_EQ(header.service(), "video-writer");
  ASSERT_TRUE(header.HasExtension(sonder::video_writer_info));
  EXPECT_EQ(header.GetExtension(sonder::video_writer_info).video_identifier(), "up-1");
  EXPECT_EQ(header.GetExtension(sonder::video_writer_info).device_model(), "model-3");
  std::string received;
  for (const sonder::SonderRequest& frame : upload.frames) {
    // Frames without audio, such as one that only marks the end, add nothing to the comparison.
    if (!frame.HasExtension(sonder::sonder_audio_data)) continue;
    const std::string& bytes = frame.GetExtension(sonder::sonder_audio_data).audio_bytes();
    EXPECT_LE(bytes.size(), 10240u);
    received += bytes;
  }
  // Comparing the joined bytes catches loss, repetition and reordering, while leaving the frame
  // boundaries free.
  EXPECT_EQ(received, parts[0] + parts[1] + parts[2]);
  EXPECT_TRUE(results_.empty());

  standin_->OpenGate();
  ASSERT_TRUE(base::test::RunUntil([&] { return !results_.empty(); }));
  // Gives a second report the chance to arrive before the exact comparison.
  base::test::RunLoop().RunUntilIdle();
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(logs_.CountContaining("Video data has been uploaded successfully (up-1)"), 1);
  // The transport's close after a success must not be logged as a lost connection.
  EXPECT_EQ(logs_.CountContaining("Sonder connection is closed."), 0);
  // The links carried no token.
  for (const HttpStandin::Link& link : standin_->links())
    EXPECT_EQ(link.head.find("Authorization"), std::string::npos);
}

TEST_F(CameraDataUploadHandlerTest, ServiceErrorThenClosedConnectionReportsOnce) {
  HttpStandin::LinkReply down;
  // No gate here: the error may arrive while the upload is still starting. The code 42 must
  // reappear in the log line.
  down.pieces = {HttpStandin::Frame(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 42))};
  standin_->AddScript({{"down", down}});
  Make();
  CreateClient(3, 1, "up-2");
  ASSERT_TRUE(base::test::RunUntil([&] { return !results_.empty(); }));
  // The client closes its transport after the error; that outcome no longer arrives.
  base::test::RunLoop().RunUntilIdle();
  EXPECT_EQ(results_, std::vector<bool>{false});
  // Compares the whole list, so any further error line fails the test.
  EXPECT_EQ(logs_.MessagesAt(base::LOG_ERROR), std::vector<std::string>{"Sonder error: 42 (up-2)"});
  EXPECT_EQ(logs_.CountContaining("Sonder connection is closed."), 0);
}

TEST_F(CameraDataUploadHandlerTest, CommunicationErrorReportsFalse) {
  HttpStandin::LinkReply down;
  down.status = 503;
  down.headers = {{"x-speech-sonder-res-code", "-74003"}};
  standin_->AddScript({{"down", down}});
  Make();
  CreateClient();
  ASSERT_TRUE(base::test::RunUntil([&] { return !results_.empty(); }));
  base::test::RunLoop().RunUntilIdle();
  EXPECT_EQ(results_, std::vector<bool>{false});
  // Other error lines are tolerated here; only those that start with the communication prefix are
  // counted, and there must be exactly one.
  const std::vector<std::string> errors = logs_.MessagesAt(base::LOG_ERROR);
  int communication = 0;
  for (const std::string& e : errors) {
    // With position 0, rfind tests only the start of the string.
    if (e.rfind("Communication error: ", 0) == 0) {
      ++communication;
      EXPECT_NE(e.find(", Sonder error code= -74003"), std::string::npos) << e;
    }
  }
  EXPECT_EQ(communication, 1);
}

TEST_F(CameraDataUploadHandlerTest, ConfigurationOfTheUpload) {
  struct Case {
    int32_t kind;
    int32_t flag;
    int32_t request_trigger;
    bool speaker_id_flag;
  };
  // Kinds 1 and 8 pass through, while 0, 9 and -4 become 0. Of the flags only 1 gives true; 0, 2
  // and -1 give false.
  const Case cases[] = {{1, 1, 1, true}, {8, 0, 8, false}, {9, 2, 0, false},
                        {0, -1, 0, false}, {-4, 1, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each case needs a new handler, since a second CreateSonderClient on the same one changes
    // nothing.
    Make();
    CreateClient(c.kind, c.flag);
    const vocari::SonderClientConfig* config = handler_->sonder_client_config_for_testing();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->request_trigger, c.request_trigger);
    EXPECT_EQ(config->speaker_id_flag, c.speaker_id_flag);
    EXPECT_EQ(config->sample_rate_hz, 48000);
    EXPECT_EQ(config->num_channels, 2);
    EXPECT_EQ(config->packet_duration_ms, 100);
    EXPECT_EQ(config->max_packet_bytes, 10240);
    EXPECT_EQ(config->request_id.size(), 36u);
    EXPECT_EQ(config->user_agent,
              "OrvaneTrillo/1.0.1 (Linux; Talora/5.0) ORVN/7 AppleWebKit/534.30 (KHTML, like "
              "Gecko)");
    EXPECT_EQ(config->service_name, "video-writer");
    EXPECT_EQ(config->trigger_application_id, "trigger-app");
    EXPECT_EQ(config->identifier_string, "device-7");
    EXPECT_EQ(config->server_uri, standin_->address());
    // Both addresses come from server_uri; the grpc.invalid value set in SetUp must not survive.
    EXPECT_EQ(config->sonder_grpc_server_uri, standin_->address());
    EXPECT_EQ(config->application_id, "first");
    EXPECT_EQ(config->experiment_ids, std::vector<std::string>{"second"});
    EXPECT_EQ(config->audio_writer_id, "third");
    EXPECT_EQ(config->video_identifier, "up-1");
    // 1700000010000 - 2500 = 1700000007500, the given time minus the given duration.
    EXPECT_EQ(config->request_trigger_relative_time_ms, 1700000007500);
    EXPECT_TRUE(config->video_enabled);
    EXPECT_TRUE(config->is_valid);
    EXPECT_FALSE(config->enable_sonder_request_debugging);
    EXPECT_TRUE(config->has_request_metadata);
    EXPECT_TRUE(config->access_tokens.empty());
    // The config pointer belongs to the handler and must not be used after this.
    Delete();
    base::test::RunLoop().RunUntilIdle();
  }
}

TEST_F(CameraDataUploadHandlerTest, SecondCreateChangesNothing) {
  Make();
  CreateClient(3, 1, "up-1");
  const vocari::SonderClientConfig* first = handler_->sonder_client_config_for_testing();
  ASSERT_NE(first, nullptr);
  // A copy, because the string behind the pointer would change along with an overwritten
  // configuration.
  const std::string request_id = first->request_id;
  CreateClient(5, 0, "up-9");
  const vocari::SonderClientConfig* second = handler_->sonder_client_config_for_testing();
  // The same address alone would not reveal an overwrite in place, so the values are compared as
  // well.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->request_id, request_id);
  EXPECT_EQ(second->video_identifier, "up-1");
  EXPECT_EQ(second->request_trigger, 3);
}

TEST_F(CameraDataUploadHandlerTest, OperationsBeforeTheClientOnlyWarn) {
  Make();
  handler_->SendAudioData(std::make_unique<std::string>("early"));
  handler_->SetEndOfAudio();
  handler_->SendEndOfData();
  // The literal is split because a hex escape takes in all hex digits that follow, and a, b and c
  // are hex digits.
  handler_->SendSonderRequest("\x0a\x03" "abc");
  // The loop has not run since the calls, so on the manager thread each one must warn directly.
  // The list also fixes their order.
  EXPECT_EQ(logs_.MessagesAt(base::LOG_WARNING),
            (std::vector<std::string>{
                "SendAudioData called before CreateSonderClient; ignored",
                "SetEndOfAudio called before CreateSonderClient; ignored",
                "SendEndOfData called before CreateSonderClient; ignored",
                "SendSonderRequest called before CreateSonderClient; ignored"}));
  EXPECT_EQ(handler_->sonder_client_config_for_testing(), nullptr);
  EXPECT_TRUE(standin_->links().empty());
}

TEST_F(CameraDataUploadHandlerTest, HostRequestIsSentAsParsed) {
  HttpStandin::LinkReply down;
  down.wait_gate = true;
  standin_->AddScript({{"down", down}});
  Make();
  CreateClient();
  sonder::SonderRequest request;
  request.set_service("host-part");
  std::string bytes = request.SerializeAsString();
  // A truncated tail: what parsed before it still goes out.
  bytes += std::string("\x12\x05" "ab", 4);
  handler_->SendSonderRequest(bytes);
  // WaitForUpload ends only on a frame with the end of data, so the test has to send one.
  handler_->SendEndOfData();
  const HttpStandin::Upload upload = WaitForUpload(&EndsWithEndOfData);
  bool found = false;
  // Searches all frames, since the test does not fix the position of the host's request among the
  // handler's own.
  for (const sonder::SonderRequest& frame : upload.frames) found |= frame.service() == "host-part";
  EXPECT_TRUE(found);
  // Releases the held reply before TearDown deletes the handler.
  standin_->OpenGate();
}

TEST_F(CameraDataUploadHandlerTest, DeletionFromAnotherThreadHappensOnTheManagerThread) {
  Make();
  CreateClient();
  std::thread host([&] { handler_->DeleteOnThread(); });
  host.join();
  // The handler is already on its way out, so TearDown must not delete it again.
  handler_ = nullptr;
  // The join proves that the call has returned, yet no destructor has run: the deletion waits in
  // the manager thread's loop.
  EXPECT_EQ(destroyed_on_, std::thread::id());
  base::test::RunLoop().RunUntilIdle();
  EXPECT_EQ(destroyed_on_, std::this_thread::get_id());
  EXPECT_TRUE(results_.empty());
}

TEST_F(CameraDataUploadHandlerTest, UploadDeletedBeforeItsOutcomeReportsNothing) {
  HttpStandin::LinkReply down;
  down.wait_gate = true;
  down.pieces = {HttpStandin::Frame(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_SUCCESS))};
  standin_->AddScript({{"down", down}});
  Make();
  CreateClient();
  handler_->SendEndOfData();
  // Only the outcome is outstanding after this, which makes the deletion fall exactly between
  // upload and reply.
  WaitForUpload(&EndsWithEndOfData);
  Delete();
  // Checked without running the loop first, so deletion on the manager thread has to be immediate.
  EXPECT_EQ(destroyed_on_, std::this_thread::get_id());
  // The success reply now goes out to a handler that no longer exists; it must neither report nor
  // log.
  standin_->OpenGate();
  base::test::RunLoop().RunUntilIdle();
  EXPECT_TRUE(results_.empty());
  EXPECT_FALSE(logs_.Contains("Video data has been uploaded successfully"));
  EXPECT_FALSE(logs_.Contains("Sonder connection is closed."));
}

}  // namespace
}  // namespace vocari_client
