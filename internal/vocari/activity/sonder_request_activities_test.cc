// The settings-UI, zero-state and home-automation requests against the gRPC stand-in
// of the speech service over TLS, scheduled by the activity manager's core.
#include "internal/vocari/activity/sonder_request_activity.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/sonderclient/proto/get_settings_ui.pb.h"
#include "internal/sonderclient/proto/home_automation.pb.h"
#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/proto/update_settings_ui.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/sonderclient/transport/grpc_transport_factory.h"
#include "internal/vocari/activity/speech/sonder_client_config_builder.h"
#include "internal/vocari/activity/testing/speech_activity_test_support.h"
#include "internal/vocari/config/internal_config.h"
#include "shared/proto/display_protocol.pb.h"
#include "shared/proto/explicit_automation.pb.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using Step = vocari::test::GrpcStandin::Step;
using test::SpeechActivityEnvironment;
namespace sonder = speech::sonder;

constexpr int32_t kSettingsLevel = 9;
constexpr int32_t kHomeAutomationLevel = 8;

// The text sits in the extension that a get-settings request looks for. Sent to another kind of
// request, or replaced by another extension, it would not count as the answer.
sonder::SonderResponse GetSettingsResponse(const std::string& text) {
  sonder::SonderResponse response;
  response.MutableExtension(vocari::ui::get_settings_ui_response)
      ->mutable_debug_section()
      ->set_extra_1(text);
  return response;
}

sonder::SonderResponse UpdateSettingsResponse(const std::string& text) {
  sonder::SonderResponse response;
  response.MutableExtension(vocari::ui::update_settings_ui_response)->set_extra_1(text);
  return response;
}

// Carries the same extension as an update response. The difference lies in what is expected back:
// for zero state the payload is the whole serialized response, not the extension alone.
sonder::SonderResponse ZeroStateResponse(const std::string& text) {
  sonder::SonderResponse response;
  response.MutableExtension(vocari::ui::update_settings_ui_response)->set_extra_1(text);
  return response;
}

// The activities take their request as serialized bytes, which is what allows the tables to pass
// undecodable ones too.
std::string Request(const std::string& service) {
  sonder::SonderRequest request;
  request.set_service(service);
  return request.SerializeAsString();
}

class SonderRequestActivitiesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.ok()) << env_.error; }

  // Kind 0 gets settings, 1 updates them and 2 is zero state, which has a service name of its own.
  vocari::SonderClientConfig SettingsConfig(int32_t kind) {
    SpeechActivityRequest request;
    request.service_name = kind == 2 ? "vocari-client-sync" : "vocari-settings";
    vocari::SonderClientConfig config;
    env_.config_builder->Build(&config, "", "", request, nullptr);
    // Merging puts the header and the request into one message. That is why the zero-state script
    // waits for one request where the others with a valid request wait for two.
    config.should_merge_header_and_first_request = kind == 2;
    return config;
  }

  // A loopback port on which no service is expected, so connecting fails without leaving the
  // machine.
  static constexpr char kUnreachable[] = "127.0.0.1:1";

  base::test::TaskEnvironment task_env_;
  base::test::ScopedLogCapture log_{getenv("ACTIVITY_TEST_LOG") != nullptr};
  // Gives up on a service that does not answer after a second.
  std::unique_ptr<vocari::TransportFactory> unreachable_factory_ = [] {
    vocari::GrpcTransportSettings settings;
    settings.connect_deadline = base::Seconds(1);
    return vocari::CreateGrpcTransportFactory(settings);
  }();
  // Before the environment: activities still alive at its end answer into them.
  std::vector<SonderRequestResult> results_;
  std::vector<std::string> answers_;
  // Declared last and so destroyed first, while the task environment it points to and the answer
  // vectors are still alive.
  SpeechActivityEnvironment env_{&task_env_};
};

TEST_F(SonderRequestActivitiesTest, EveryRequestIsAnsweredOnce) {
  struct Case {
    const char* name;
    int32_t kind;
    std::string request;
    vocari::test::GrpcStandin::Script script;
    bool stop_early;
    // As the cases show: 0 is an answer, 1 a failed exchange (unreachable, undecodable or silent
    // service), 2 an error reported by the service, 3 a request that does not parse, and 4 an end
    // without a usable answer, by close or by stop.
    int32_t status;
    std::string payload;
    // True where the script keeps the stream open after the answer, so the exchange ends only if
    // the client cancels it.
    bool cancelled_after_answer;
    // The client's no-data time-out for the case; 0 keeps the configured one.
    int64_t no_data_timeout_ms = 0;
  };
  // For kinds 0 and 1 the payload is the serialized extension, without the response around it.
  const std::string settings_payload =
      GetSettingsResponse("ui").GetExtension(vocari::ui::get_settings_ui_response).SerializeAsString();
  const std::string update_payload =
      UpdateSettingsResponse("ok").GetExtension(vocari::ui::update_settings_ui_response).SerializeAsString();
  // Scripts wait for the client's requests before they answer, so a request that is never sent
  // shows up as a case that does not finish as expected. With an empty request just the opening
  // message goes out, and the answer still counts.
  const std::vector<Case> cases = {
      {"get settings", 0, Request("q"),
       {Step::WaitRequests(2), Step::Send(GetSettingsResponse("ui")), Step::KeepOpen()}, false, 0,
       settings_payload, true},
      {"update settings", 1, Request("q"),
       {Step::WaitRequests(2), Step::Send(UpdateSettingsResponse("ok")), Step::KeepOpen()}, false, 0,
       update_payload, true},
      {"zero state: the first of two, the stream stays open", 2, Request("q"),
       {Step::WaitRequests(1), Step::Send(ZeroStateResponse("one")), Step::Send(ZeroStateResponse("two")),
        Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)},
       false, 0, ZeroStateResponse("one").SerializeAsString(), false},
      {"get settings: a response without the extension, then the close", 0, Request("q"),
       {Step::WaitRequests(2), Step::Send(UpdateSettingsResponse("x")),
        Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)},
       false, 4, "", false},
      {"service error", 1, Request("q"),
       {Step::WaitRequests(2), Step::Send(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 7)),
        Step::Finish(0)},
       false, 2, "", false},
      {"undecodable bytes", 0, Request("q"),
       {Step::WaitRequests(2), Step::SendRaw(std::string("\xff\xff\x01garbage", 10)), Step::Finish(0)},
       false, 1, "", false},
      {"unreachable service", 2, Request("q"), {}, false, 1, "", false},
      {"no request: the opening request alone", 1, "",
       {Step::WaitRequests(1), Step::Send(UpdateSettingsResponse("ok")), Step::KeepOpen()}, false, 0,
       update_payload, true},
      {"unparsable request", 0, std::string("\xff\xff\xff", 3), {}, false, 3, "", false},
      {"stopped before any answer", 1, Request("q"), {Step::KeepOpen()}, true, 4, "", false},
      // It keeps the connection alive and never answers.
      {"a silent service", 0, Request("q"), {Step::KeepOpen()}, false, 1, "", false, 400},
  };
  int exchanges = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    results_.clear();
    log_.Clear();
    // An empty script alone is not enough: the unparsable request has none either, but it expects
    // status 3 and keeps the regular address and transport.
    const bool unreachable = c.script.empty() && c.status == 1;
    if (!c.script.empty()) {
      env_.standin->AddScript(c.script);
      ++exchanges;
    }
    vocari::SonderClientConfig config = SettingsConfig(c.kind);
    if (unreachable)
      config.sonder_grpc_server_uri = kUnreachable;
    if (c.no_data_timeout_ms > 0)
      config.no_data_timeout_ms = c.no_data_timeout_ms;
    Activity* activity = env_.Add(
        kSettingsLevel,
        std::make_unique<SonderRequestActivity>(
            config, unreachable ? unreachable_factory_.get() : env_.transport_factory.get(),
            c.request, c.kind,
            base::BindRepeating(
                [](std::vector<SonderRequestResult>* out, const SonderRequestResult& result) {
                  out->push_back(result);
                },
                &results_)));
    if (c.stop_early) {
      // Waits until the exchange has reached the service, so the stop hits a request in flight
      // rather than one that has not started.
      ASSERT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange_count() == exchanges; }));
      env_.Stop(activity, StopReason::OTHER);
    }
    if (c.cancelled_after_answer) {
      // The settings exchange is cancelled after its answer, which ends the activity.
      ASSERT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange(exchanges - 1).cancelled; }));
    }
    // An empty queue means the activity has ended. Settling afterwards gives a surplus answer time
    // to arrive, so the size check would catch it; the zero-state script sends two responses for
    // this reason.
    ASSERT_TRUE(env_.WaitUntil([&] { return env_.QueueSize(kSettingsLevel) == 0; }));
    env_.Settle();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].status, c.status);
    EXPECT_EQ(results_[0].kind, c.kind);
    // Compared inside EXPECT_TRUE, so a mismatch does not print the serialized bytes.
    EXPECT_TRUE(results_[0].payload == c.payload);
    if (c.status == 1) {
      EXPECT_FALSE(results_[0].error_message.empty());
    }
    // The message tells this time-out apart from the other causes of status 1, and the client must
    // also cancel the exchange that the service still holds open.
    if (c.no_data_timeout_ms > 0) {
      EXPECT_EQ(results_[0].error_message, "No data from Sonder");
      EXPECT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange(exchanges - 1).cancelled; }));
    }
    if (c.status == 3) {
      EXPECT_TRUE(log_.Contains("Invalid settings ui request"));
    }
    if (c.kind == 2 && c.status == 0) {
      // The stream stayed open after the first answer: the service got to finish it.
      EXPECT_TRUE(env_.WaitUntil([&] { return env_.standin->exchange(exchanges - 1).finished; }));
    }
  }
  // Nine of the eleven cases have a script. The unreachable service and the unparsable request
  // must not have opened an exchange.
  EXPECT_EQ(env_.standin->exchange_count(), exchanges);
}

// Unlike the settings requests, a failure has no status here: the callback gets an empty string,
// and the cause appears in the log alone.
TEST_F(SonderRequestActivitiesTest, HomeAutomationAnswersOnce) {
  vocari::display::ExplicitAutomationRequest request;
  request.set_field_3("turn on the lights");
  const std::string serialized = request.SerializeAsString();
  struct Case {
    const char* name;
    std::string request;
    vocari::test::GrpcStandin::Script script;
    // False still means one call of the callback, with an empty answer.
    bool answered;
    const char* log;
  };
  // The first case sends speech output, which is logged and skipped, and then two automation
  // responses, of which one may be passed on. The unparsable request does open an exchange here,
  // and its script waits for the client to close its sending side before finishing.
  const std::vector<Case> cases = {
      {"answered", serialized,
       {Step::WaitRequests(2), Step::Send(vocari::test::TtsResponse("x", true)),
        Step::Send(vocari::test::AutomationOnlyResponse()), Step::Send(vocari::test::AutomationOnlyResponse()),
        Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)},
       true, "Received unexpected TTS result"},
      {"no response", serialized,
       {Step::WaitRequests(2), Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS), Step::Finish(0)},
       false, nullptr},
      {"service error", serialized,
       {Step::WaitRequests(2), Step::Send(vocari::test::StatusResponse(sonder::SONDER_STATUS_DONE_ERROR, 3)),
        Step::Finish(0)},
       false, "Sonder error: 3"},
      {"unreachable service", serialized, {}, false, ", sonder error code= "},
      {"unparsable request", std::string("\xff\xff\xff", 3), {Step::WaitHalfClose(), Step::Finish(0)},
       false, "Invalid Home Automation request."},
  };
  InternalConfig config = env_.manager_config;
  config.trigger_application_id = "trigger-app";
  // Switched on so that the check below shows the activity leaving it off in its own client
  // configuration.
  config.enable_sonder_request_debugging = true;
  int exchanges = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    log_.Clear();
    // An empty script is enough to tell here, because the unparsable request has a script in this
    // table.
    const bool unreachable = c.script.empty();
    InternalConfig case_config = config;
    if (unreachable) {
      case_config.sonder_grpc_server_uri = kUnreachable;
    } else {
      env_.standin->AddScript(c.script);
      ++exchanges;
    }
    auto activity = std::make_unique<HomeAutomationActivity>(
        case_config, unreachable ? unreachable_factory_.get() : env_.transport_factory.get(),
        base::BindOnce([](std::vector<std::string>* out, const std::string& answer) {
          out->push_back(answer);
        }, &answers_),
        std::vector<std::string>{"home-token"}, c.request);
    // Refers into the activity, so it is read before Add takes ownership; the activity may be gone
    // once its exchange ends.
    const vocari::SonderClientConfig& client_config = activity->client_config();
    EXPECT_EQ(client_config.service_name, "explicit-automation");
    EXPECT_EQ(client_config.request_id.size(), 36u);
    EXPECT_EQ(client_config.packet_duration_ms, 100);
    EXPECT_EQ(client_config.max_packet_bytes, 3072);
    EXPECT_FALSE(client_config.enable_sonder_request_debugging);
    EXPECT_THAT(client_config.access_tokens, ElementsAre("home-token"));
    // Derived from the manager's configuration, not from anything in the request.
    EXPECT_THAT(client_config.experiment_ids, ElementsAre(GetServerExperimentId(config)));
    EXPECT_EQ(client_config.trigger_application_id, "trigger-app");
    EXPECT_EQ(client_config.locale, config.locale);
    env_.Add(kHomeAutomationLevel, std::move(activity));
    ASSERT_TRUE(env_.WaitUntil([&] { return env_.QueueSize(kHomeAutomationLevel) == 0; }));
    env_.Settle();
    ASSERT_EQ(answers_.size(), 1u);
    if (c.answered) {
      // The answer is a serialized event wrapping the automation response, so it has to be parsed
      // before the text can be compared.
      vocari::display::VocariEvent event;
      ASSERT_TRUE(event.ParseFromString(answers_[0]));
      ASSERT_TRUE(event.has_explicit_automation_response());
      EXPECT_EQ(event.explicit_automation_response().field_3(), "automation");
      // The request went out once.
      int sent = 0;
      // The exchange holds at least two requests, the opening one and the one with the automation
      // extension. Counting the extension shows that the command was not sent twice.
      for (const sonder::SonderRequest& r : env_.standin->exchange(exchanges - 1).requests)
        sent += r.HasExtension(sonder::explicit_automation_request) ? 1 : 0;
      EXPECT_EQ(sent, 1);
      // The token given to the constructor has to reach the service as the call's credential.
      EXPECT_EQ(env_.standin->exchange(exchanges - 1).authorization, "Bearer home-token");
    } else {
      EXPECT_TRUE(answers_[0].empty());
    }
    // Null where the case expects no particular log line, as when the service finishes
    // successfully without a response.
    if (c.log) {
      EXPECT_TRUE(log_.Contains(c.log));
    }
  }
}

}  // namespace
}  // namespace vocari_client
