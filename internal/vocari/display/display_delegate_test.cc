/*
 * Drives a DisplayDelegate with real serialized requests and checks what comes back through a fake
 * connection, plus what reaches a recording manager and runtime. A request enters through
 * OnDisplayRequest, on the test thread or on a separate host thread. It is answered at once, by a
 * task on runner_, or after a completion that the fakes hold until a test releases it. The test
 * thread plays the delegate's task runner: nothing posted there happens before RunUntilIdle, so
 * tests can look at the state before and after. The fakes' call lists are shared between threads
 * and are read under their locks.
 */
#include "internal/vocari/display/display_delegate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/guid.h"
#include "base/test/scoped_log_capture.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "internal/vocari/display/display_delegate_impl.h"
#include "internal/vocari/display/display_forwarding_module.h"
#include "internal/vocari/display/display_test_support.h"
#include "shared/proto/capabilities.pb.h"
#include "shared/proto/client_op.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/device_properties.pb.h"
#include "shared/proto/display_protocol.pb.h"
#include "shared/proto/feedback_args.pb.h"
#include "shared/proto/protobuf.pb.h"
#include "wireless/talora/bazari/tallylog/proto/clientanalytics.pb.h"

namespace vocari_client {
namespace test {
namespace {

using Status = RequestResult::Status;

// A request id that is not text: it must come back byte for byte.
std::string BinaryId(int n) {
  // The explicit length 4 keeps the leading NUL, which would otherwise end the literal and give an
  // empty string. For n = 7 the result is five bytes: 00 69 64 ff 37.
  return std::string("\x00id\xff", 4) + std::to_string(n);
}

// Appends a length-delimited field |number| holding |payload|.
std::string LengthDelimited(int number, const std::string& payload) {
  // Tag and length are written as one byte each, so this works for field numbers up to 15 and
  // payloads up to 127 bytes. Field 1 with "abcdef" gives 0a 06 and then the six letters.
  std::string out;
  out.push_back(static_cast<char>((number << 3) | 2));
  out.push_back(static_cast<char>(payload.size()));
  return out + payload;
}

// Appending works because a serialized protobuf message is just its fields one after another. The
// tag is 23 << 3 = 184, which as a varint takes the two bytes b8 01; the last 01 is the value.
std::string UnknownField23(const std::string& id) {
  DisplayRequest request;
  request.set_request_id(id);
  // Field 23, varint 1: a request kind this library does not know.
  return request.SerializeAsString() + std::string("\xb8\x01\x01", 3);
}

// Used both as the reply the fake runs and as the expected event, so a byte comparison shows
// whether the delegate changed anything on the way.
std::string AutomationReply() {
  VocariEvent reply;
  reply.mutable_explicit_automation_response()->set_field_3("reply");
  return reply.SerializeAsString();
}

// Adds two threads to the base fixture, so that requests and completions can arrive from somewhere
// other than the delegate's runner. The destructor body stops both before the base fixture's
// members are destroyed, so no task on them can touch a fake that is already gone.
class DisplayDelegateTest : public DisplayDelegateFixture {
 protected:
  DisplayDelegateTest() {
    host_.Start();
    manager_thread_.Start();
  }
  ~DisplayDelegateTest() override {
    host_.Stop();
    manager_thread_.Stop();
  }

  // Runs every completion the fakes hold on the manager thread: actions fail,
  // speech plays, settings answer, automation replies.
  void CompletePending(bool tts_success = true) {
    // Completions run on the manager thread so that the delegate has to bring each one back to its
    // own runner by itself. The lambda gets raw pointers to the fakes, which belong to the fixture
    // and outlive the task.
    RunOnThread(&manager_thread_, base::BindOnce(
                                      [](RecordingManagerInternal* manager,
                                         RecordingRuntime* runtime, bool tts_success) {
                                        std::vector<ActionDoneCallback> actions;
                                        std::vector<base::OnceCallback<void(bool)>> tts;
                                        std::vector<RecordingManagerInternal::SettingsCall> settings;
                                        std::vector<base::OnceCallback<void(const std::string&)>>
                                            automation;
                                        {
                                          // Each list is swapped out under its lock and run only
                                          // after the lock is released, so a completion that calls
                                          // back into a fake cannot deadlock. The swap also leaves
                                          // the lists empty, so a later call cannot run a
                                          // completion a second time.
                                          base::AutoLock hold(manager->lock_);
                                          actions.swap(manager->action_done);
                                          settings.swap(manager->settings_calls);
                                          automation.swap(manager->automation_done);
                                        }
                                        {
                                          base::AutoLock hold(runtime->lock_);
                                          tts.swap(runtime->tts_done);
                                        }
                                        for (auto& done : actions)
                                          done.Run(ActionResult{UNKNOWN_ERROR, "failed"});
                                        for (auto& done : tts)
                                          std::move(done).Run(tts_success);
                                        for (auto& call : settings) {
                                          SonderRequestResult result;
                                          result.payload = "answer";
                                          std::move(call.done).Run(result);
                                        }
                                        for (auto& done : automation)
                                          std::move(done).Run(AutomationReply());
                                      },
                                      &manager_, &runtime_, tts_success));
    // The replies are only posted so far; this runs them on the test thread. It also runs request
    // rows that were posted earlier and held no completion in a fake.
    runner_->RunUntilIdle();
  }

  // Enters the delegate from the host thread, so a test can tell an answer given on the calling
  // thread from one given on the runner. The raw pointer is read on the test thread, and the
  // delegate must stay alive until the call has returned.
  void SendFromHost(const std::string& bytes) {
    DisplayDelegate* delegate = delegate_.get();
    RunOnThread(&host_, base::BindOnce([](DisplayDelegate* d,
                                          const std::string& b) { d->OnDisplayRequest(b); },
                                       delegate, bytes));
  }

  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. With no
  // result it hands back a default one, so the caller's own checks go on instead of indexing an
  // empty vector.
  RequestResult OnlyResult() {
    std::vector<RequestResult> results = connection_.Results();
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? RequestResult() : results[0];
  }

  // Neither thread is the one that drains runner_, which makes the thread recorded with each event
  // meaningful.
  base::Thread host_{"DisplayHost"};
  base::Thread manager_thread_{"Vocari.VocariManager"};
};

// The thread a request's result must be sent from. kRunner covers rows that are posted as well as
// rows whose answer waits for a completion; kNone means that no request result is sent at all.
enum class From { kRunner, kHost, kNone };

// Sends one request of each shape from the host thread and checks the count, status, id and
// sending thread of the answer. A new request kind needs a row here, with the thread it answers
// on.
TEST_F(DisplayDelegateTest, EveryKindIsAnsweredOnceWithItsStatusFromItsThread) {
  struct Case {
    const char* name;
    std::function<void(DisplayRequest*)> fill;  // Null: |raw| is sent as it is.
    std::string raw;
    // Not looked at when |from| is kNone, since there is no result to compare it with.
    Status status;
    From from;
    // False where the bytes yield no id: they either fail to parse or, being empty, parse to a
    // request without one.
    bool echoes_id;
  };
  using R = DisplayRequest;
  // UNSUPPORTED is for bytes that parse but name no handled kind, INVALID_REQUEST for bytes that
  // do not parse. Empty bytes are a valid protobuf message, so they belong to the first group. The
  // truncated row keeps five of eight bytes, 0a 06 and "abc": the length promises six bytes and
  // three are there.
  const std::vector<Case> cases = {
      {"set_capabilities", [](R* r) { r->mutable_set_capabilities_request(); }, "",
       RequestResult::SUCCESS, From::kRunner, true},
      {"set_conversation_params", [](R* r) { r->mutable_set_conversation_params_request(); }, "",
       RequestResult::SUCCESS, From::kHost, true},
      {"execute_local_action",
       [](R* r) { r->mutable_execute_local_action_request()->mutable_client_op()->set_name("a.B"); },
       "", RequestResult::SUCCESS, From::kRunner, true},
      {"call_vocari_backend", [](R* r) { r->mutable_call_vocari_backend_request(); }, "",
       RequestResult::SUCCESS, From::kHost, true},
      {"reset", [](R* r) { r->mutable_reset_request(); }, "", RequestResult::SUCCESS,
       From::kRunner, true},
      {"stop_interaction", [](R* r) { r->mutable_stop_vocari_interaction_request(); }, "",
       RequestResult::SUCCESS, From::kHost, true},
      {"start_interaction", [](R* r) { r->mutable_start_vocari_interaction_request(); }, "",
       RequestResult::SUCCESS, From::kRunner, true},
      {"set_device_properties", [](R* r) { r->mutable_set_device_properties_request(); }, "",
       RequestResult::SUCCESS, From::kRunner, true},
      {"explicit_automation", [](R* r) { r->mutable_explicit_automation_request(); }, "",
       RequestResult::STATUS_UNSPECIFIED, From::kNone, true},
      {"send_http", [](R* r) { r->mutable_send_http_request()->set_url("https://x.invalid/"); },
       "", RequestResult::SUCCESS, From::kRunner, true},
      {"set_experiment_ids",
       [](R* r) { r->mutable_set_experiment_ids_request()->add_experiment_ids("e"); }, "",
       RequestResult::SUCCESS, From::kRunner, true},
      {"log_to_sheerlog", [](R* r) { r->mutable_log_to_sheerlog_request(); }, "",
       RequestResult::SUCCESS, From::kHost, true},
      {"play_tts", [](R* r) { r->mutable_play_tts_request()->set_tts_text("hi"); }, "",
       RequestResult::SUCCESS, From::kRunner, true},
      {"modify_user_session",
       [](R* r) { r->mutable_modify_user_session_request()->mutable_end_session(); }, "",
       RequestResult::SUCCESS, From::kHost, true},
      {"update_settings", [](R* r) { r->mutable_update_vocari_settings_request(); }, "",
       RequestResult::SUCCESS, From::kRunner, true},
      {"contact", [](R* r) { r->mutable_contact_request()->set_user_id("u"); }, "",
       RequestResult::SUCCESS, From::kRunner, true},
      {"flush_sheerlog", [](R* r) { r->mutable_flush_sheerlog_logs_request(); }, "",
       RequestResult::SUCCESS, From::kHost, true},
      {"config_update", [](R* r) { r->mutable_config_update_request(); }, "",
       RequestResult::SUCCESS, From::kHost, true},
      {"upload_feedback", [](R* r) { r->mutable_upload_feedback_report_request(); }, "",
       RequestResult::SUCCESS, From::kHost, true},
      {"complete_unknown_execution",
       [](R* r) { r->mutable_complete_execution_request()->set_execution_id("nope"); }, "",
       RequestResult::FAILURE, From::kRunner, true},
      {"no member", [](R*) {}, "", RequestResult::UNSUPPORTED, From::kHost, true},
      {"set_mic_open_allowed", [](R* r) { r->mutable_set_mic_open_allowed_request(); }, "",
       RequestResult::UNSUPPORTED, From::kHost, true},
      {"field 23", nullptr, "", RequestResult::UNSUPPORTED, From::kHost, true},
      {"empty bytes", nullptr, "", RequestResult::UNSUPPORTED, From::kHost, false},
      {"garbage", nullptr, std::string("\xff\xff\xff", 3), RequestResult::INVALID_REQUEST,
       From::kHost, false},
      {"truncated", nullptr, LengthDelimited(1, "abcdef").substr(0, 5),
       RequestResult::INVALID_REQUEST, From::kHost, false},
  };

  CreateDelegate(/*with_event_logger=*/true);
  // A thread's id can be read portably only from the thread itself, hence the task. The local is
  // used right afterwards, so RunOnThread must not return before the task has run.
  std::thread::id host_id;
  RunOnThread(&host_, base::BindOnce([](std::thread::id* id) { *id = std::this_thread::get_id(); },
                                     &host_id));
  const std::thread::id runner_id = std::this_thread::get_id();

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must count only its own events; without this the single-result check below would
    // fail from the second case on.
    connection_.Clear();
    // A new id for each case, so an answer that belongs to an earlier request cannot pass for this
    // one's.
    const std::string id = BinaryId(n++);
    std::string bytes = c.raw;
    if (c.fill) {
      DisplayRequest request;
      request.set_request_id(id);
      c.fill(&request);
      bytes = request.SerializeAsString();
    } else if (std::string(c.name) == "field 23") {
      // Chosen by name because these bytes contain the id of this round, which does not exist yet
      // when the table is built.
      bytes = UnknownField23(id);
    }
    SendFromHost(bytes);
    // Rows that answered on the host thread are already done by now. This serves the others:
    // completions held by the fakes first, then whatever is queued on the runner.
    CompletePending();

    std::vector<FakeDisplayConnection::Received> events = connection_.events();
    // Handled apart because there is no request result to inspect: the reply itself is the only
    // event. Its raw bytes are compared, as a parsed and rebuilt message could differ and still
    // look equal field by field.
    if (c.from == From::kNone) {
      // The automation reply is forwarded unchanged, and nothing else is sent.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].bytes, AutomationReply());
      EXPECT_EQ(events[0].thread, runner_id);
      continue;
    }
    std::vector<RequestResult> results = connection_.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status(), c.status);
    EXPECT_EQ(results[0].request_id(), c.echoes_id ? id : std::string());
    // The answer is matched to its request by request_id alone; vocari_request_id is for events
    // sent while an interaction runs.
    EXPECT_FALSE(events.back().event.has_vocari_request_id());
    // A request may cause other events too, so only the result's thread is checked against the
    // table.
    for (const auto& event : events) {
      if (event.event.has_display_request_result()) {
        EXPECT_EQ(event.thread, c.from == From::kRunner ? runner_id : host_id);
      }
    }
  }
}

// Shows the two halves of this request: the answer comes from the calling thread, while the
// parameters reach the forwarding module in a task on the runner. A host that gets SUCCESS
// therefore cannot conclude that they are already applied.
TEST_F(DisplayDelegateTest, ConversationParamsAreAnsweredBeforeTheModuleAppliesThem) {
  CreateDelegate();
  DisplayRequest request;
  request.set_request_id("p");
  vocari::api::ProtobufMapEntry* entry =
      request.mutable_set_conversation_params_request()->add_params();
  entry->set_key("k");
  entry->mutable_value()->set_type_name("t.T");
  entry->mutable_value()->set_value("v");
  Send(request);
  EXPECT_EQ(OnlyResult().status(), RequestResult::SUCCESS);
  // Nothing has run on the runner yet, so the module must still be empty although the answer is
  // out.
  EXPECT_TRUE(delegate_->GetForwardingModule()->GetModuleContexts().empty());
  runner_->RunUntilIdle();
  std::vector<ModuleContext> contexts = delegate_->GetForwardingModule()->GetModuleContexts();
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].key, "k");
  EXPECT_EQ(contexts[0].type_name, "t.T");
  EXPECT_EQ(contexts[0].value, "v");
}

// Removing needs the delegate to remember which ids it added last, since the runtime call takes
// them as a list. The trace is: remove nothing, add a and b, remove a and b, add c, and on reset
// remove c without adding.
TEST_F(DisplayDelegateTest, ExperimentIdsAreRemovedBeforeNewOnesAreAddedAndByReset) {
  CreateDelegate();
  DisplayRequest first;
  first.mutable_set_experiment_ids_request()->add_experiment_ids("a");
  // The second mutable_ call returns the same submessage, so the request ends up with both ids in
  // the order a, b.
  first.mutable_set_experiment_ids_request()->add_experiment_ids("b");
  DisplayRequest second;
  second.mutable_set_experiment_ids_request()->add_experiment_ids("c");
  DisplayRequest reset;
  reset.mutable_reset_request();
  // Draining after each request lets the delegate finish one exchange of ids before the next
  // request arrives.
  for (const DisplayRequest* request : {&first, &second, &reset}) {
    Send(*request);
    runner_->RunUntilIdle();
  }
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "RemoveExtraExperimentIds()", "AddExtraExperimentIds(a,b)",
                              "RemoveExtraExperimentIds(a,b)", "AddExtraExperimentIds(c)",
                              "RemoveExtraExperimentIds(c)"}));
}

// A refusal is not a failed request: the result says SUCCESS, and the refusal is told by the codes
// inside http_response. A client that looks only at the outer status would take the refused call
// for a completed one.
TEST_F(DisplayDelegateTest, HttpRequestsAreAlwaysRefused) {
  base::test::ScopedLogCapture capture(false);
  CreateDelegate();
  DisplayRequest request;
  request.set_request_id("h");
  request.mutable_send_http_request()->set_url("https://example.invalid/");
  request.mutable_send_http_request()->set_body("secret body");
  Send(request);
  runner_->RunUntilIdle();
  RequestResult result = OnlyResult();
  EXPECT_EQ(result.status(), RequestResult::SUCCESS);
  // Stops here if the response is absent, because the getters below would then quietly return
  // defaults.
  ASSERT_TRUE(result.has_http_response());
  EXPECT_EQ(result.http_response().error_code(), -100);
  EXPECT_EQ(result.http_response().http_status(), -1);
  // The body must be present and empty. Reading the value alone could not tell an empty body from
  // an unset one.
  EXPECT_TRUE(result.http_response().has_body());
  EXPECT_EQ(result.http_response().body(), "");
  EXPECT_TRUE(capture.Contains("Invalid HTTP request: Disallowed"));
}

// An execution callback waits in the delegate under a generated id until a request names that id.
// Taking it out on the first match is what makes it run at most once.
TEST_F(DisplayDelegateTest, AnExecutionCompletesOnceThenFails) {
  base::test::ScopedLogCapture capture(false);
  CreateDelegate();
  int calls = 0;
  int32_t code = -1;
  vocari::api::Interaction interaction;
  interaction.set_interaction_id(5);
  // The test thread is the runner's thread, so the event goes out during this call and can be read
  // without draining the runner.
  impl()->ExecuteClientOp(interaction, vocari::api::ConversationParams(),
                          base::BindOnce(
                              [](int* calls, int32_t* code, const vocari::api::ClientOpResult& r) {
                                ++*calls;
                                *code = r.response_code().code();
                              },
                              &calls, &code));
  std::vector<VocariEvent> executions = connection_.EventsOf(VocariEvent::kExecuteClientOpEvent);
  ASSERT_EQ(executions.size(), 1u);
  // The id is made by the delegate and known only from this event, so the client has to send it
  // back unchanged.
  const std::string execution_id = executions[0].execute_client_op_event().execution_id();
  EXPECT_TRUE(base::IsValidGUID(execution_id));
  EXPECT_EQ(executions[0].execute_client_op_event().interaction().interaction_id(), 5);

  DisplayRequest complete;
  complete.set_request_id("c");
  complete.mutable_complete_execution_request()->set_execution_id(execution_id);
  // A code other than OK, so the check below proves that the client's own result reached the
  // callback. The request itself still succeeds: its status tells whether the execution was found,
  // not how it went.
  complete.mutable_complete_execution_request()
      ->mutable_client_op_result()
      ->mutable_response_code()
      ->set_code(vocari::api::ResponseCode::INVALID_ARGUMENT);
  // Both copies are queued before either runs. The first takes the callback, and the second then
  // finds an unknown id and gets FAILURE.
  Send(complete);
  Send(complete);
  runner_->RunUntilIdle();
  std::vector<RequestResult> results = connection_.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status(), RequestResult::SUCCESS);
  EXPECT_EQ(results[1].status(), RequestResult::FAILURE);
  // Together with the second FAILURE this shows that a repeated completion is reported to the
  // client but does not run the callback again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, vocari::api::ResponseCode::INVALID_ARGUMENT);
  EXPECT_EQ(capture.CountContaining("Got execution request for unknown execution ID."), 1);
}

// The answer is held back until playback ends, so its status can tell how playback went rather
// than only that it was started.
TEST_F(DisplayDelegateTest, PlayTtsAnswersWithThePlaybackOutcome) {
  CreateDelegate();
  for (bool success : {true, false}) {
    connection_.Clear();
    DisplayRequest request;
    request.set_request_id("t");
    request.mutable_play_tts_request()->set_tts_text("hello");
    Send(request);
    // The text has been handed to the runtime by now, but its completion has not run; an answer at
    // this point would be too early.
    EXPECT_TRUE(connection_.Results().empty());
    CompletePending(success);
    EXPECT_EQ(OnlyResult().status(), success ? RequestResult::SUCCESS : RequestResult::FAILURE);
  }
  // The log is not cleared between the rounds, so the first line comes from the first round.
  EXPECT_EQ(log_.lines()[0], "SynthesizeAndPlayTts(hello)");
}

// Both settings requests go through the same mapping, and each error code sets two statuses: the
// coarse one of the request and the finer one inside the sonder response.
TEST_F(DisplayDelegateTest, SettingsRepliesMapTheirErrorCodes) {
  struct Case {
    int32_t error;
    Status status;
    RequestResult::SonderResponse::Status sonder_status;
  };
  // Code 7 shows what an unlisted code gives: the request still fails, while the inner status
  // falls back to STATUS_UNSPECIFIED. Codes 1 to 4 keep an inner status of their own.
  const Case cases[] = {
      {0, RequestResult::SUCCESS, RequestResult::SonderResponse::OK},
      {1, RequestResult::FAILURE, RequestResult::SonderResponse::STATUS_CALL_ERROR_1},
      {2, RequestResult::FAILURE, RequestResult::SonderResponse::STATUS_CALL_ERROR_2},
      {3, RequestResult::FAILURE, RequestResult::SonderResponse::STATUS_CALL_ERROR_3},
      {4, RequestResult::FAILURE, RequestResult::SonderResponse::STATUS_CALL_ERROR_4},
      {7, RequestResult::FAILURE, RequestResult::SonderResponse::STATUS_UNSPECIFIED},
  };
  CreateDelegate();
  for (bool contact : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "contact " << contact << " error " << c.error);
      connection_.Clear();
      DisplayRequest request;
      request.set_request_id("s");
      if (contact) {
        request.mutable_contact_request()->set_user_id("user");
        request.mutable_contact_request()->set_settings_ui_request("query");
      } else {
        request.mutable_update_vocari_settings_request()->set_settings_ui_update("update");
      }
      Send(request);
      RecordingManagerInternal::SettingsCall call;
      {
        base::AutoLock hold(manager_.lock_);
        // One call exactly, which also proves that the call of the previous round was cleared. The
        // assertion comes before the element is taken, so an empty list is not indexed.
        ASSERT_EQ(manager_.settings_calls.size(), 1u);
        // The callback is moved out so that it can run after the lock is released.
        call = std::move(manager_.settings_calls[0]);
        manager_.settings_calls.clear();
      }
      EXPECT_EQ(call.request, contact ? "query" : "update");
      // Only a contact request names a user; for a settings update the manager gets an empty user
      // id.
      EXPECT_EQ(call.user_id, contact ? "user" : "");
      SonderRequestResult reply;
      reply.status = c.error;
      // The length is given because the payload starts with a NUL byte. It has to come back
      // unchanged, so it must not be handled as C text anywhere on the way.
      reply.payload = std::string("\x00\x01", 2);
      reply.error_message = "broken";
      std::move(call.done).Run(reply);
      // The completion ran on this thread but the answer is posted, so it appears only after this.
      runner_->RunUntilIdle();
      RequestResult result = OnlyResult();
      EXPECT_EQ(result.request_id(), "s");
      EXPECT_EQ(result.status(), c.status);
      // The same kind of response sits in a different field for each request; the check below
      // makes sure that the contact field is used for contacts only.
      const RequestResult::SonderResponse& response =
          contact ? result.contact_response().sonder_response()
                  : result.update_settings_ui_response().sonder_response();
      EXPECT_EQ(contact, result.has_contact_response());
      EXPECT_EQ(response.status(), c.sonder_status);
      // The fake reply holds both a payload and an error text for all codes. The code decides
      // which one the client is given: the payload for 0, the error text otherwise.
      if (c.error == 0) {
        EXPECT_EQ(response.response(), std::string("\x00\x01", 2));
      } else {
        EXPECT_EQ(response.error_message(), "broken");
      }
    }
  }
}

// Both rows answer on the calling thread, so the result can be read as soon as the call returns.
// For the configuration flag it is presence that counts: set to false without a glint delegate it
// gives UNSUPPORTED, while leaving it out succeeds with no call at all.
TEST_F(DisplayDelegateTest, UserSessionAndConfigUpdateRows) {
  struct Case {
    const char* name;
    bool glint;
    std::function<void(DisplayRequest*)> fill;
    Status status;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"end session", false,
       [](DisplayRequest* r) { r->mutable_modify_user_session_request()->mutable_end_session(); },
       RequestResult::SUCCESS, {"EndUserSession"}},
      {"no modification", false,
       [](DisplayRequest* r) { r->mutable_modify_user_session_request(); },
       RequestResult::UNSUPPORTED, {}},
      {"flag with glint", true,
       [](DisplayRequest* r) { r->mutable_config_update_request()->set_config_flag(true); },
       RequestResult::SUCCESS, {"OnConfigUpdate(true)"}},
      {"flag without glint", false,
       [](DisplayRequest* r) { r->mutable_config_update_request()->set_config_flag(false); },
       RequestResult::UNSUPPORTED, {}},
      {"no flag", false, [](DisplayRequest* r) { r->mutable_config_update_request(); },
       RequestResult::SUCCESS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runtime, because whether a glint delegate is set belongs to the
    // runtime and must not leak from one case into the next.
    RecordingRuntime runtime(&log_);
    runtime.SetMetricsManager(&metrics_);
    runtime.SetVocariManagerInternal(&manager_);
    if (c.glint)
      runtime.SetGlintApiDelegate(&glint_);
    FakeDisplayConnection connection;
    // Declared after the runtime and the connection so that it is destroyed before them; the
    // delegate keeps raw pointers to both.
    auto delegate = DisplayDelegateImpl::CreateWithTickClock(runner_, &runtime, &connection,
                                                             runner_->GetMockTickClock());
    // Cleared after creation, so that only calls caused by the request are compared.
    log_.Clear();
    DisplayRequest request;
    request.set_request_id("m");
    c.fill(&request);
    delegate->OnDisplayRequest(request.SerializeAsString());
    ASSERT_EQ(connection.Results().size(), 1u);
    EXPECT_EQ(connection.Results()[0].status(), c.status);
    EXPECT_EQ(log_.lines(), c.calls);
  }
}

// The flag starts out false on purpose: the upload test finds it true, which shows that the
// delegate sets it from the request before uploading.
vocari::api::client_op::FeedbackClientOpResult FeedbackResult() {
  vocari::api::client_op::FeedbackClientOpResult result;
  result.mutable_image()->set_field_1("screenshot");
  result.set_log_report_requested(false);
  return result;
}

// Server data is checked before anything is sent: without an id or a result the request fails and
// uploads nothing. The glint delegate matters only to the log report, so UNSUPPORTED can come
// together with an upload that did go out.
TEST_F(DisplayDelegateTest, FeedbackReports) {
  struct Case {
    const char* name;
    bool glint;
    bool send_log_report;
    bool with_id;
    bool with_result;
    Status status;
    const char* log_line;  // Null: none expected.
    // Kept apart from |status| because neither follows from the other: FAILURE goes with no upload
    // here, but UNSUPPORTED goes with one.
    bool uploads;
  };
  const Case cases[] = {
      {"missing interaction id", true, false, false, true, RequestResult::FAILURE,
       "interaction_id must be set if vocari server data is populated.", false},
      {"missing result", true, false, true, false, RequestResult::FAILURE,
       "feedback_client_op_result must be set if vocari server data is populated.", false},
      {"no glint delegate still uploads", false, true, true, true, RequestResult::UNSUPPORTED,
       "Unexpected UploadFeedbackReportRequest, no glint api delegate available", true},
      {"glint delegate", true, true, true, true, RequestResult::SUCCESS, "Send glint log report.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture capture(false);
    // A manager for each case, so the count of voiceless calls starts from zero.
    RecordingManagerInternal manager(&log_);
    RecordingRuntime runtime(&log_);
    runtime.SetMetricsManager(&metrics_);
    runtime.SetVocariManagerInternal(&manager);
    if (c.glint)
      runtime.SetGlintApiDelegate(&glint_);
    FakeDisplayConnection connection;
    auto delegate = DisplayDelegateImpl::CreateWithTickClock(runner_, &runtime, &connection,
                                                             runner_->GetMockTickClock());
    log_.Clear();
    DisplayRequest request;
    request.set_request_id("f");
    auto* upload = request.mutable_upload_feedback_report_request();
    upload->set_report_uuid("uuid-1");
    upload->set_audio_feedback_sent(true);
    upload->set_send_log_report(c.send_log_report);
    // This call alone makes the server data present, which is what brings the two checks for its
    // content into play.
    auto* data = upload->mutable_vocari_server_data();
    if (c.with_id)
      data->set_interaction_id(41);
    if (c.with_result)
      *data->mutable_feedback_client_op_result() = FeedbackResult();
    delegate->OnDisplayRequest(request.SerializeAsString());

    ASSERT_EQ(connection.Results().size(), 1u);
    EXPECT_EQ(connection.Results()[0].status(), c.status);
    EXPECT_TRUE(capture.Contains(c.log_line));
    base::AutoLock hold(manager.lock_);
    ASSERT_EQ(manager.voiceless_calls.size(), c.uploads ? 1u : 0u);
    if (!c.uploads)
      continue;
    // Without a glint delegate no log report is sent, so there is no such line to look for.
    if (c.glint) {
      EXPECT_EQ(log_.lines()[0], "SendLogReport(uuid-1,true)");
    }
    // The feedback travels as the result of a client operation inside an ordinary interaction. The
    // interaction id 41 from the request is carried over, so the upload stays tied to the
    // conversation it is about.
    const RecordingManagerInternal::VoicelessCall& call = manager.voiceless_calls[0];
    EXPECT_EQ(call.description, "upload_feedback_report");
    vocari::api::Interaction interaction;
    ASSERT_TRUE(interaction.ParseFromString(call.interaction));
    EXPECT_EQ(interaction.interaction_id(), 41);
    const vocari::api::ClientOpResult& op_result =
        interaction.client_interaction().client_op_result();
    // Reading the code of an unset submessage gives its default value, so presence is checked on
    // its own.
    EXPECT_TRUE(op_result.has_response_code());
    EXPECT_EQ(op_result.response_code().code(), vocari::api::ResponseCode::OK);
    // Must hold before entries(0) is read, as that index would otherwise be out of range.
    ASSERT_EQ(op_result.results().entries_size(), 1);
    const vocari::api::ProtobufMapEntry& entry = op_result.results().entries(0);
    EXPECT_EQ(entry.key(), "cloud_feedback_data");
    // The value is stored as raw bytes, so the full type name is what tells a receiver how to
    // parse it. It has to change along with the message parsed below.
    EXPECT_EQ(entry.value().type_name(), "vocari.api.client_op.FeedbackClientOpResult");
    vocari::api::client_op::FeedbackClientOpResult sent;
    ASSERT_TRUE(sent.ParseFromString(entry.value().value()));
    EXPECT_TRUE(sent.log_report_requested());
    EXPECT_EQ(sent.image().field_1(), "screenshot");
  }
}

// The upload finishes after the request has been answered, so a failure can no longer change the
// status given to the client. The log line is what is left to report it.
TEST_F(DisplayDelegateTest, FailedFeedbackUploadIsLogged) {
  base::test::ScopedLogCapture capture(false);
  CreateDelegate();
  DisplayRequest request;
  auto* data = request.mutable_upload_feedback_report_request()->mutable_vocari_server_data();
  data->set_interaction_id(1);
  *data->mutable_feedback_client_op_result() = FeedbackResult();
  Send(request);
  vocari::PortableCallback<bool> done;
  {
    base::AutoLock hold(manager_.lock_);
    ASSERT_EQ(manager_.voiceless_calls.size(), 1u);
    // The callback is taken out under the lock and run later without it, on the manager thread.
    done = std::move(manager_.voiceless_calls[0].done);
  }
  RunOnThread(&manager_thread_,
              base::BindOnce([](vocari::PortableCallback<bool>* d) { d->RunOnce(false); }, &done));
  runner_->RunUntilIdle();
  EXPECT_EQ(capture.CountContaining("Error uploading FeedbackClientOpResult."), 1);
}

// Capabilities are kept across requests, but not all in the same way: a submessage such as the
// screen capabilities is replaced as a whole, while single features add up. Reset empties the
// capabilities and properties but leaves the three flags alone.
TEST_F(DisplayDelegateTest, CapabilitiesAndPropertiesAccumulateUntilReset) {
  CreateDelegate();
  DisplayRequest first;
  auto* caps = first.mutable_set_capabilities_request();
  caps->mutable_screen_capabilities()->add_field_1(
      vocari::api::ScreenCapabilities::SCREEN_CAPABILITIES_FIELD1_1);
  // Only the first request sets this, and it must survive the second, which does not mention it.
  caps->set_surface_type(vocari::api::SurfaceProperties::SURFACE_PROPERTIES_FIELD1_3);
  caps->set_feature_11_supported(true);
  DisplayRequest second;
  caps = second.mutable_set_capabilities_request();
  caps->mutable_screen_capabilities()->mutable_resolution()->set_field_1(800);
  caps->set_feature_14_supported(true);
  // Sent as false, yet SupportsPlatformFeedback() must return true afterwards, while a newly
  // created delegate returns false. The getter therefore cannot be read as the value of this
  // field.
  caps->set_supports_platform_feedback(false);
  caps->set_capability_flag_2(true);
  caps->mutable_supported_features()->set_persistent_display_supported(true);
  DisplayRequest properties;
  auto* props = properties.mutable_set_device_properties_request();
  props->mutable_screen_properties()->set_field_2(3);
  props->set_enum_property(vocari::api::params::DeviceProperties::DISPLAY_STATE_1);
  props->mutable_proximity_properties()->set_field_1(
      vocari::api::params::ProximityProperties::PROXIMITY_FIELD1_2);

  // The rows are posted, so each is drained before the next is sent and before the getters are
  // called.
  for (const DisplayRequest* request : {&first, &second, &properties}) {
    Send(*request);
    runner_->RunUntilIdle();
  }
  EXPECT_TRUE(delegate_->SupportsPlatformFeedback());
  EXPECT_TRUE(delegate_->GetCapabilityFlag2());
  EXPECT_TRUE(delegate_->IsPersistentDisplayEnabled());
  // Two capability requests give two notifications; the device properties request gives none.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"DisplayConnectionCapabilitiesChanged",
                                                    "DisplayConnectionCapabilitiesChanged"}));

  vocari::api::DeviceCapabilities merged;
  // Set beforehand to show that the getter merges into the caller's message. A caller that wants
  // only the display's data must pass an empty one.
  merged.set_surface_type_string("kept");
  delegate_->GetDeviceCapabilities(&merged);
  EXPECT_EQ(merged.surface_type_string(), "kept");
  // The second screen capabilities replaced the first.
  EXPECT_EQ(merged.screen_capabilities().field_1_size(), 0);
  EXPECT_EQ(merged.screen_capabilities().resolution().field_1(), 800);
  const vocari::api::SoftwareCapabilities& software = merged.software_capabilities();
  EXPECT_EQ(software.surface_properties().field_1(),
            vocari::api::SurfaceProperties::SURFACE_PROPERTIES_FIELD1_3);
  // One feature came with each request, so finding both shows that the second request did not wipe
  // the first one's.
  EXPECT_TRUE(software.supported_features().feature_11_supported());
  EXPECT_TRUE(software.supported_features().feature_14_supported());

  vocari::api::params::DeviceProperties device_properties;
  delegate_->GetDeviceProperties(&device_properties);
  EXPECT_EQ(device_properties.screen_properties().field_2(), 3);
  // The request calls this field enum_property, while the device properties carry it as
  // display_state.
  EXPECT_EQ(device_properties.display_state(),
            vocari::api::params::DeviceProperties::DISPLAY_STATE_1);
  EXPECT_EQ(device_properties.proximity_properties().field_1(),
            vocari::api::params::ProximityProperties::PROXIMITY_FIELD1_2);

  DisplayRequest reset;
  reset.mutable_reset_request();
  Send(reset);
  runner_->RunUntilIdle();
  vocari::api::DeviceCapabilities after;
  delegate_->GetDeviceCapabilities(&after);
  // A size of zero means that no field is present, not even an empty submessage, so merging after
  // a reset adds nothing.
  EXPECT_EQ(after.ByteSizeLong(), 0u);
  vocari::api::params::DeviceProperties properties_after;
  delegate_->GetDeviceProperties(&properties_after);
  EXPECT_EQ(properties_after.ByteSizeLong(), 0u);
  // The flags stay.
  EXPECT_TRUE(delegate_->SupportsPlatformFeedback());
  EXPECT_TRUE(delegate_->GetCapabilityFlag2());
  EXPECT_TRUE(delegate_->IsPersistentDisplayEnabled());
}

// The generated id goes to the host in the answer, and then onto events only between two signals
// from the manager: on_done puts it on and the final completion takes it off. Events outside that
// span carry no id.
TEST_F(DisplayDelegateTest, BackendCallStampsItsIdWhileTheInteractionRuns) {
  CreateDelegate();
  DisplayRequest request;
  request.set_request_id("b");
  auto* backend = request.mutable_call_vocari_backend_request();
  backend->mutable_interaction()->set_interaction_id(9);
  backend->set_client_context("ctx");
  backend->set_initiator(DisplayRequest::CallVocariBackendRequest::USER_INITIATED);
  backend->set_force_guest_mode(true);
  backend->set_impersonation_id_info(std::string("\x0a\x01u", 3));
  Send(request);
  RequestResult result = OnlyResult();
  EXPECT_EQ(result.status(), RequestResult::SUCCESS);
  // Made by the delegate for this call. The host learns it here, before any event carries it, and
  // can match later events to its request.
  const std::string guid = result.vocari_request_info().vocari_request_id();
  EXPECT_TRUE(base::IsValidGUID(guid));

  RecordingManagerInternal::VoicelessCall call;
  {
    base::AutoLock hold(manager_.lock_);
    ASSERT_EQ(manager_.voiceless_calls.size(), 1u);
    // Taken out of the list because both of its callbacks are needed later, one after the other
    // and with the lock released.
    call = std::move(manager_.voiceless_calls[0]);
  }
  EXPECT_EQ(call.description, "DisplayDelegate");
  vocari::api::Interaction interaction;
  ASSERT_TRUE(interaction.ParseFromString(call.interaction));
  EXPECT_EQ(interaction.interaction_id(), 9);
  // The request's fields reach the manager as options under other names: client_context becomes
  // activity_label, and impersonation_id_info is passed on byte for byte as extra_text1.
  EXPECT_TRUE(call.options.user_initiated);
  EXPECT_TRUE(call.options.force_guest_mode);
  EXPECT_EQ(call.options.activity_label, "ctx");
  EXPECT_EQ(call.options.extra_text1, std::string("\x0a\x01u", 3));

  // The session starts (on the manager thread): events carry the id.
  RunOnThread(&manager_thread_,
              base::BindOnce([](base::RepeatingClosure c) { c.Run(); }, call.options.on_done));
  // The id is set by a task on the runner; an event sent before that task runs would still go out
  // without it.
  runner_->RunUntilIdle();
  // A speech level event serves as a probe here: it needs no other setup and shows whether the id
  // is being stamped.
  delegate_->SendSpeechLevelEvent(-3.0f);
  std::vector<VocariEvent> levels = connection_.EventsOf(VocariEvent::kSpeechLevelEvent);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].vocari_request_id(), guid);

  // The interaction ends: the id is gone.
  RunOnThread(&manager_thread_, base::BindOnce([](vocari::PortableCallback<bool>* d) {
                                  d->RunOnce(true);
                                }, &call.done));
  runner_->RunUntilIdle();
  delegate_->SendSpeechLevelEvent(-3.0f);
  levels = connection_.EventsOf(VocariEvent::kSpeechLevelEvent);
  // The earlier event is still in the list, so the new one is at index 1.
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_FALSE(levels[1].has_vocari_request_id());
}

// Fields the client leaves out must keep the defaults of the options. An absent interaction is
// still sent on, as an empty message that serializes to zero bytes and parses again.
TEST_F(DisplayDelegateTest, BackendCallWithoutContextLeavesTheOptionsAlone) {
  CreateDelegate();
  DisplayRequest request;
  request.mutable_call_vocari_backend_request();
  Send(request);
  // Held to the end of the test because |options| refers to an element inside the manager's list.
  base::AutoLock hold(manager_.lock_);
  ASSERT_EQ(manager_.voiceless_calls.size(), 1u);
  const vocari::VoicelessOptions& options = manager_.voiceless_calls[0].options;
  EXPECT_FALSE(options.user_initiated);
  EXPECT_FALSE(options.force_guest_mode);
  EXPECT_EQ(options.activity_label, "");
  EXPECT_EQ(options.extra_text1, "");
  vocari::api::Interaction interaction;
  EXPECT_TRUE(interaction.ParseFromString(manager_.voiceless_calls[0].interaction));
  EXPECT_EQ(manager_.voiceless_calls[0].interaction, "");
}

// Two visual elements lead to two built events. The log event that does not parse adds none and
// does not turn the answer into a failure either.
TEST_F(DisplayDelegateTest, LogToSheerlogHandsEveryElementToTheEventLogger) {
  CreateDelegate(/*with_event_logger=*/true);
  std::vector<std::string> built;
  base::Lock built_lock;
  // The observer runs on the logger's own queue, hence the lock. It keeps pointers to two locals,
  // so no further event may be built once the test has returned.
  event_logger_->SetBuiltEventObserverForTesting(base::BindRepeating(
      [](base::Lock* lock, std::vector<std::string>* out,
         const wireless_talora_bazari_tallylog::LogEvent& event) {
        base::AutoLock hold(*lock);
        out->push_back(event.SerializeAsString());
      },
      &built_lock, &built));
  DisplayRequest request;
  request.set_request_id("l");
  auto* log = request.mutable_log_to_sheerlog_request();
  log->add_visual_elements("element-1");
  log->add_visual_elements("element-2");
  log->add_log_events(std::string("\xff", 1));  // Does not parse: still handed on.
  log->set_log_context("user-7");
  Send(request);
  EXPECT_EQ(OnlyResult().status(), RequestResult::SUCCESS);
  // The logger's queue runs in order: a state read waits for both elements.
  event_logger_->GetStateForTesting();
  base::AutoLock hold(built_lock);
  EXPECT_EQ(built.size(), 2u);
}

// Completions that the manager delivers after the delegate is gone reach nothing.
TEST_F(DisplayDelegateTest, LateCompletionsAfterDestructionSendNothing) {
  CreateDelegate();
  std::vector<DisplayRequest> requests(7);
  requests[0].mutable_execute_local_action_request()->mutable_client_op()->set_name("a.B");
  requests[1].mutable_explicit_automation_request();
  requests[2].mutable_play_tts_request()->set_tts_text("x");
  requests[3].mutable_update_vocari_settings_request();
  requests[4].mutable_contact_request();
  requests[5].mutable_call_vocari_backend_request();
  auto* data = requests[6].mutable_upload_feedback_report_request()->mutable_vocari_server_data();
  data->set_interaction_id(1);
  *data->mutable_feedback_client_op_result() = FeedbackResult();
  for (const DisplayRequest& request : requests)
    Send(request);
  // This callback is held by the delegate itself, so destruction must drop it without running it.
  impl()->ExecuteClientOp(vocari::api::Interaction(), vocari::api::ConversationParams(),
                          base::BindOnce([](const vocari::api::ClientOpResult&) {
                            ADD_FAILURE() << "an execution callback ran after destruction";
                          }));
  // Anything sent up to here is legitimate; the final count must cover only what follows the
  // destruction.
  connection_.Clear();

  // CompletePending does not touch voiceless calls, so they are taken out here and completed
  // separately below.
  std::vector<RecordingManagerInternal::VoicelessCall> voiceless;
  {
    base::AutoLock hold(manager_.lock_);
    voiceless.swap(manager_.voiceless_calls);
  }
  // The backend call and the feedback upload are the two requests that end up as voiceless calls.
  ASSERT_EQ(voiceless.size(), 2u);
  delegate_.reset();  // On its runner: deleted at once.

  CompletePending();
  RunOnThread(&manager_thread_, base::BindOnce(
                                    [](std::vector<RecordingManagerInternal::VoicelessCall>* calls) {
                                      for (auto& call : *calls) {
                                        // Run only where it is set, since the two calls need not
                                        // both carry one.
                                        if (call.options.on_done)
                                          call.options.on_done.Run();
                                        call.done.RunOnce(false);
                                      }
                                    },
                                    &voiceless));
  // The completions have only been posted by now. Without this drain the final check would pass
  // before any of them had its chance to act.
  runner_->RunUntilIdle();
  EXPECT_EQ(connection_.size(), 0u);
}

// Deleting off the runner would invalidate the weak pointers while a task on the runner might be
// using one. The deleter therefore queues the deletion there and returns.
TEST_F(DisplayDelegateTest, DeleterPostsTheDeletionToTheRunnerFromElsewhere) {
  CreateDelegate();
  // After this the fixture no longer owns the delegate, so it is not deleted twice.
  DisplayDelegate* raw = delegate_.release();
  RunOnThread(&host_, base::BindOnce([](DisplayDelegate* d) { DisplayDelegateDeleter()(d); },
                                     raw));
  // Exactly one task is queued: the delegate is still alive here and goes away in the next line.
  EXPECT_EQ(runner_->GetPendingTaskCount(), 1u);
  runner_->RunUntilIdle();
  EXPECT_EQ(runner_->GetPendingTaskCount(), 0u);
}

// From the moment the connection has the delegate, requests may arrive, so its modules have to
// exist by then. The connection must be given it once, and it must be the same object that Create
// returned.
TEST_F(DisplayDelegateTest, CreateWiresTheConnectionLast) {
  CreateDelegate();
  EXPECT_EQ(connection_.set_delegate_calls(), 1);
  EXPECT_EQ(connection_.delegate(), delegate_.get());
  // Checked first because the next line calls a method on it.
  ASSERT_NE(delegate_->GetForwardingModule(), nullptr);
  EXPECT_EQ(delegate_->GetForwardingModule()->GetName(), "DisplayForwardingModule");
  EXPECT_NE(delegate_->GetErasedAudioInputObserver(), nullptr);
  EXPECT_FALSE(delegate_->SupportsPlatformFeedback());
}

// The display client's bytes are outside input: mutated requests are answered once
// each (or forwarded, for an automation request) and never crash.
TEST_F(DisplayDelegateTest, MutatedRequestsAreAnsweredExactlyOnce) {
  CreateDelegate(/*with_event_logger=*/true);
  // Starting from valid messages lets many mutants still parse and reach the code behind the
  // parser, which random bytes would rarely do. The nested messages offer more places for damage.
  std::vector<std::string> seeds;
  {
    DisplayRequest r;
    r.set_request_id("seed-caps");
    auto* caps = r.mutable_set_capabilities_request();
    auto* op = caps->add_supported_client_ops();
    op->set_client_op_name("ui.SHOW");
    op->mutable_client_op_properties()->set_type_name("t.T");
    caps->set_wait_for_completion(true);
    seeds.push_back(r.SerializeAsString());
  }
  {
    DisplayRequest r;
    r.set_request_id("seed-params");
    auto* entry = r.mutable_set_conversation_params_request()->add_params();
    entry->set_key("vcri.focus.params");
    entry->mutable_value()->set_type_name("vocari.api.params.FocusParams");
    seeds.push_back(r.SerializeAsString());
  }
  {
    DisplayRequest r;
    r.set_request_id("seed-feedback");
    auto* upload = r.mutable_upload_feedback_report_request();
    upload->set_send_log_report(true);
    upload->mutable_vocari_server_data()->set_interaction_id(3);
    *upload->mutable_vocari_server_data()->mutable_feedback_client_op_result() = FeedbackResult();
    seeds.push_back(r.SerializeAsString());
  }
  {
    DisplayRequest r;
    r.set_request_id("seed-complete");
    r.mutable_complete_execution_request()->set_execution_id("x");
    seeds.push_back(r.SerializeAsString());
  }
  {
    DisplayRequest r;
    r.set_request_id("seed-log");
    r.mutable_log_to_sheerlog_request()->add_log_events("\x08\x01");
    r.mutable_log_to_sheerlog_request()->add_visual_elements("v");
    seeds.push_back(r.SerializeAsString());
  }
  {
    DisplayRequest r;
    r.set_request_id("seed-automation");
    r.mutable_explicit_automation_request()->set_field_3("z");
    seeds.push_back(r.SerializeAsString());
  }
  {
    DisplayRequest r;
    r.set_request_id("seed-backend");
    r.mutable_call_vocari_backend_request()->set_client_context("c");
    seeds.push_back(r.SerializeAsString());
  }

  // The fixed seed makes each run produce the same sequence of inputs, so the index printed with a
  // failure is enough to find it again.
  std::mt19937 random(20261216);
  // Bounds the run on a slow machine, which then covers fewer rounds but not different ones.
  const base::TimeTicks deadline = base::TimeTicks::Now() + base::Seconds(60);
  for (int i = 0; i < 3000 && base::TimeTicks::Now() < deadline; ++i) {
    std::string bytes = seeds[random() % seeds.size()];
    const int mutations = 1 + random() % 4;
    // The emptiness check guards the modulo in the loop body: erasing or cutting can leave no
    // bytes, and a remainder by zero is undefined.
    for (int m = 0; m < mutations && !bytes.empty(); ++m) {
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          // Removes one to three bytes; erase stops at the end of the string, so no range check is
          // needed.
          bytes.erase(at, 1 + random() % 3);
          break;
        case 2:
          bytes.insert(at, 1, static_cast<char>(random()));
          break;
        case 3:
          // Cuts the input short. With |at| = 0 it becomes empty, which is still a valid request
          // and ends the mutations for this round.
          bytes.resize(at);
          break;
      }
    }
    connection_.Clear();
    delegate_->OnDisplayRequest(bytes);
    // Finishes all that the request started, so a late answer cannot be counted in the next round.
    CompletePending();
    {
      base::AutoLock hold(manager_.lock_);
      // CompletePending leaves these calls in place, so they would pile up over the rounds.
      manager_.voiceless_calls.clear();
    }

    DisplayRequest parsed;
    // Uses the same parser as the request type itself, so a mutant that happens to stay valid is
    // judged as valid.
    const bool parses = parsed.ParseFromString(bytes);
    std::vector<RequestResult> results = connection_.Results();
    // A mutant can turn into or out of this kind, so the parsed case decides and not the seed. The
    // one event allowed is the forwarded reply.
    if (parses && parsed.request_case() == DisplayRequest::kExplicitAutomationRequest) {
      ASSERT_TRUE(results.empty()) << i;
      ASSERT_EQ(connection_.size(), 1u) << i;
      continue;
    }
    ASSERT_EQ(results.size(), 1u) << i;
    if (!parses) {
      EXPECT_EQ(results[0].status(), RequestResult::INVALID_REQUEST) << i;
      // Nothing of a request that fails to parse is used, so no part of its id may be echoed even
      // if it could be read.
      EXPECT_EQ(results[0].request_id(), "") << i;
    } else {
      // Compared with the id in the mutated bytes, because a mutation may have changed or removed
      // the seed's id.
      EXPECT_EQ(results[0].request_id(), parsed.request_id()) << i;
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace vocari_client
