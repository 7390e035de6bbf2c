/*
 * Tests the feedback module by running its action against fakes that append one text line per call
 * to a shared list. Because the runtime, Glint and display fakes write to the same list, comparing
 * it whole checks which calls were made, their arguments and their order, and also that no other
 * recorded call happened. The fixture builds a module with or without the display and Glint fakes,
 * and most tests run tables of cases through it. The staging decision is a free function and is
 * tested directly, without the fixture.
 */
#include "internal/vocari/action/feedback/feedback_module.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "internal/vocari/action/testing/module_test_harness.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/build_info.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/users/user_info_manager.h"
#include "shared/proto/feedback_args.pb.h"
#include "shared/proto/upload_crash_report_properties.pb.h"

namespace vocari_client {
namespace {

using Strings = std::vector<std::string>;
using vocari::api::client_op::FeedbackArgs;

constexpr char kOperation[] = "feedback.UPLOAD_CRASH_REPORT";

// Overrides just the audio upload; the Glint delegate accessors come from the base test runtime.
// The list is borrowed and must outlive this object.
class RecordingRuntime : public test::TestLibvocariRuntime {
 public:
  explicit RecordingRuntime(Strings* log) : log_(log) {}
  void UploadFeedbackAudioData(const std::string& feedback_id) override {
    log_->push_back("upload audio " + feedback_id);
  }

 private:
  Strings* const log_;
};

class RecordingGlint : public GlintApiDelegate {
 public:
  explicit RecordingGlint(Strings* log) : log_(log) {}
  void SendLogReport(const std::string& report_id, bool with_audio) override {
    // std::to_string turns the bool into 0 or 1, so a report R9 without audio reads "log report R9
    // 0".
    log_->push_back("log report " + report_id + " " + std::to_string(with_audio));
  }

 private:
  Strings* const log_;
};

class FakeUsers : public UserInfoManager {
 public:
  // Returns a copy of a public vector, so a test can change the signed-in users between runs of
  // the same module.
  std::vector<std::string> GetAccessTokens() override { return tokens; }
  std::vector<std::string> tokens;
};

// Records SendPlatformFeedback as one line with its ten arguments in order.
class FakeDisplayDelegate : public DisplayDelegate {
 public:
  explicit FakeDisplayDelegate(Strings* log) : DisplayDelegate(nullptr), log_(log) {}
  bool SupportsPlatformFeedback() override { return supports_platform_feedback; }
  bool GetCapabilityFlag2() override { return capability_flag2; }
  void SendPlatformFeedback(const std::string& uuid, const std::string& description,
                            const std::vector<FeedbackLink>& log_links,
                            const std::string& access_token, const std::string& extra_text,
                            const std::string& country_code,
                            const std::vector<std::string>& conversation, bool upload_to_staging,
                            bool flag, int32_t interaction_id) override {
    // Fields are split by " | ", and each list entry ends with ";". A link without a second part
    // therefore shows as "log-2,;", and an empty token leaves nothing between its two separators.
    // Bools print as 0 or 1, the stream default.
    std::ostringstream line;
    line << "display " << uuid << " | " << description << " | [";
    for (const FeedbackLink& link : log_links) line << link.first << "," << link.second << ";";
    line << "] | " << access_token << " | " << extra_text << " | " << country_code << " | [";
    for (const std::string& entry : conversation) line << entry << ";";
    line << "] | " << upload_to_staging << " | " << flag << " | " << interaction_id;
    log_->push_back(line.str());
  }

  // The remaining overrides only make the class concrete; the module under test calls none of
  // them.
  void OnDisplayRequest(const std::string&) override {}
  DisplayForwardingModule* GetForwardingModule() override { return nullptr; }
  ErasedAudioInputObserver* GetErasedAudioInputObserver() override { return nullptr; }
  bool IsPersistentDisplayEnabled() override { return false; }
  void GetDeviceCapabilities(vocari::api::DeviceCapabilities*) override {}
  void GetDeviceProperties(vocari::api::params::DeviceProperties*) override {}
  void ExecuteClientOp(const vocari::api::Interaction&, const vocari::api::ConversationParams&,
                       base::OnceCallback<void(bool)>) override {}
  void SendServerResult(const vocari::api::ConversationDelta&) override {}
  void SendTimersUpdate(const vocari::display::VocariEvent_TimersUpdateEvent&) override {}
  void SendAlarmsUpdate(const vocari::display::VocariEvent_AlarmsUpdateEvent&) override {}
  void SendSpeechLevelEvent(float) override {}
  void OnNewAuthTokens(const std::vector<std::pair<std::string, std::string>>&) override {}
  void SendConfigUpdate(const InternalConfig&) override {}

  // Two independent switches: this one selects the path a report takes, the next one only changes
  // the descriptor's parameter.
  bool supports_platform_feedback = true;
  bool capability_flag2 = false;

 private:
  Strings* const log_;
};

// Builds a report with two links and two conversation entries, so that order and counts can be
// checked. An empty id leaves the field unset rather than set to "", because the module tests for
// presence; this is how the "no report id" case is made. The second link has no field_2, which
// reads back as an empty string.
FeedbackArgs Report(const std::string& id, bool audio) {
  FeedbackArgs args;
  args.set_field_1("description");
  if (!id.empty())
    args.set_crash_report_uuid(id);
  args.set_send_audio_feedback(audio);
  args.set_country_code("DE");
  FeedbackArgs::TracelynLink* link = args.add_tracelyn_link();
  link->set_field_1("log-1");
  link->set_field_2("https://logs/1");
  args.add_tracelyn_link()->set_field_1("log-2");
  args.add_conversation("turn on the lights");
  args.add_conversation("sure");
  args.set_field_10("extra");
  return args;
}

class FeedbackModuleTest : public testing::Test {
 protected:
  // A module with or without a display delegate (the display path applies when it
  // is there and supports platform feedback) and a Glint delegate.
  FeedbackModule* Build(bool with_display, bool with_glint) {
    if (with_glint)
      runtime_.SetGlintApiDelegate(&glint_);
    // The user manager is always passed here; tests that need a null one construct the module
    // themselves.
    module_ = std::make_unique<FeedbackModule>(&runtime_, with_display ? &display_ : nullptr,
                                               &users_);
    // The runner gets a raw pointer while module_ keeps ownership, so a test should call Build
    // once, before Run.
    runner_.Register(module_.get());
    return module_.get();
  }

  ActionResult Run(const test::ArgsBuilder& args) {
    // The fixed interaction id 17 reappears as the last field of the display line and in the
    // module's log message.
    return runner_.Run(kOperation, args, 17);
  }

  test::ModuleRunner runner_;
  // Declared ahead of the fakes that store its address, while module_ comes last and so is
  // destroyed before the runtime, users and display it borrows.
  Strings log_;
  RecordingRuntime runtime_{&log_};
  RecordingGlint glint_{&log_};
  FakeUsers users_;
  FakeDisplayDelegate display_{&log_};
  std::unique_ptr<FeedbackModule> module_;
};

// Uses one module per display setting and flips the display's flag between calls. The second and
// third cases ask the same module and expect different bytes, which would fail if the descriptor
// were cached at construction.
TEST_F(FeedbackModuleTest, DescriptorIsBuiltOnEveryCall) {
  struct Case {
    bool with_display;
    bool flag;
    std::string bytes;
  };
  // The first case sets the flag but has no display, so false is expected. False is still written
  // out as a field, giving two bytes rather than an empty string. The explicit length 2 is needed
  // because a plain literal would be cut at the zero byte.
  const Case cases[] = {
      {false, true, std::string("\x08\x00", 2)},
      {true, false, std::string("\x08\x00", 2)},
      {true, true, std::string("\x08\x01", 2)},
  };
  FeedbackModule without_display(&runtime_, nullptr, nullptr);
  FeedbackModule with_display(&runtime_, &display_, nullptr);
  for (const Case& c : cases) {
    display_.capability_flag2 = c.flag;
    FeedbackModule& module = c.with_display ? with_display : without_display;
    EXPECT_EQ(module.GetName(), "feedback");
    // The module does not override GetModuleContexts(), so this checks the inherited default.
    EXPECT_TRUE(module.GetModuleContexts().empty());
    const std::vector<ActionDescriptor> descriptors = module.GetSupportedActions();
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].action_name, kOperation);
    EXPECT_EQ(descriptors[0].version, 1);
    EXPECT_EQ(descriptors[0].param_type_name, "vocari.api.client_op.UploadCrashReportProperties");
    EXPECT_EQ(descriptors[0].param_value, c.bytes);
    EXPECT_FALSE(descriptors[0].supported_execution);
  }
}

// Covers the choice between the two argument keys and both rejections. There is no display but
// there is a Glint delegate, so an accepted report without audio leaves exactly one line in the
// list and a rejected one leaves none.
TEST_F(FeedbackModuleTest, ArgumentChecks) {
  Build(false, true);
  struct Case {
    std::string what;
    test::ArgsBuilder args;
    ActionResult result;
    std::string warning;
  };
  // In the unreadable case the data announces 8 bytes but holds one, so parsing fails and the
  // completion key supplies R3. Garbage under both keys ends in the same error as having neither
  // key: the module does not tell a missing argument from a broken one.
  const Case cases[] = {
      {"completion key only", test::ArgsBuilder().Add("feedback_completion_args", Report("R2", false)),
       ActionResult{OK, ""}, ""},
      {"unreadable first key, completion key read",
       test::ArgsBuilder()
           .AddRaw("feedback_args", "vocari.api.client_op.FeedbackArgs", std::string("\x12\x08R", 3))
           .Add("feedback_completion_args", Report("R3", false)),
       ActionResult{OK, ""}, ""},
      {"no report id", test::ArgsBuilder().Add("feedback_args", Report("", false)),
       ActionResult{INVALID_ARGUMENT, "No crash report UUID."}, "No crash report UUID"},
      {"neither key", test::ArgsBuilder().Add("feedback", Report("R", false)),
       ActionResult{INVALID_ARGUMENT, "No feedback information in arguments."},
       "No feedback information in arguments"},
      {"garbage under both keys",
       test::ArgsBuilder()
           .AddRaw("feedback_args", "vocari.api.client_op.FeedbackArgs", std::string(5, '\xff'))
           .AddRaw("feedback_completion_args", "vocari.api.client_op.FeedbackArgs", "\x3a\x7f"),
       ActionResult{INVALID_ARGUMENT, "No feedback information in arguments."},
       "No feedback information in arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(test::Describe(Run(c.args)), test::Describe(c.result));
    // An empty warning marks the cases that must succeed; it also selects which side effects are
    // checked.
    if (c.warning.empty()) {
      EXPECT_EQ(log_.size(), 1u);
    } else {
      EXPECT_EQ(log.CountContaining(c.warning), 1);
      EXPECT_TRUE(log_.empty());
    }
  }
}

// A Glint delegate is present as well, so the exact list comparison also proves that the display
// path sends no Glint report. The expected result is IGNORE, not OK.
TEST_F(FeedbackModuleTest, DisplayPathSendsThePlatformFeedback) {
  Build(true, true);
  // Taken from the same function and build values the module uses, so the expectation holds in
  // developer and release builds alike.
  const bool staging = ShouldUploadCrashReportToStaging(IsDeveloperBuild(), GetBuildNumber());
  struct Case {
    std::string what;
    Strings tokens;
    bool audio;
    Strings log;
  };
  // Begins with the separator that follows the token, so a case only puts its token, or nothing,
  // in front. With staging 1, no token and no audio, the line ends in "| extra | DE | [turn on the
  // lights;sure;] | 1 | 0 | 17".
  const std::string rest = " | extra | DE | [turn on the lights;sure;] | " +
                           std::to_string(staging) + " | ";
  const Case cases[] = {
      {"no signed-in user: empty token", {}, false,
       {"display R1 | description | [log-1,https://logs/1;log-2,;] | " + rest + "0 | 17"}},
      {"the first user's token, audio first", {"token-a", "token-b"}, true,
       {"upload audio R1",
        "display R1 | description | [log-1,https://logs/1;log-2,;] | token-a" + rest + "1 | 17"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    users_.tokens = c.tokens;
    base::test::ScopedLogCapture log(false);
    EXPECT_EQ(test::Describe(Run(test::ArgsBuilder().Add("feedback_args", Report("R1", c.audio)))),
              test::Describe(ActionResult{IGNORE, ""}));
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(log.CountContaining("Send display platform feedback. uuid=R1, tracelyn_link_size=2, "
                                  "country_code=DE, conversation_size=2, "
                                  "upload_crash_report_to_staging=" +
                                  std::to_string(staging) + ", interaction_id=17"),
              1);
    // The token and conversation text reach the display but must stay out of the log, which
    // carries only sizes for the lists.
    for (const char* secret : {"token-a", "turn on the lights"})
      EXPECT_FALSE(log.Contains(secret)) << secret;
  }
}

// Covers the fallback when the display is missing or does not support platform feedback. The
// result is OK in every case, even when the list stays empty because there is no Glint delegate
// and no audio was asked for.
TEST_F(FeedbackModuleTest, LogReportPath) {
  struct Case {
    std::string what;
    bool with_display;
    bool display_supports;
    bool with_glint;
    bool audio;
    Strings log;
  };
  const Case cases[] = {
      {"no display", false, false, true, false, {"log report R9 0"}},
      {"display without platform feedback", true, false, true, false, {"log report R9 0"}},
      {"audio before the report", false, false, true, true,
       {"upload audio R9", "log report R9 1"}},
      {"no Glint delegate", false, false, false, false, {}},
      {"no Glint delegate, audio still uploaded", false, false, false, true,
       {"upload audio R9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own list, runtime and fakes, so a Glint delegate set in one case cannot
    // leak into the next. This local list is the one compared, not the fixture's log_.
    Strings log;
    RecordingRuntime runtime(&log);
    RecordingGlint glint(&log);
    FakeDisplayDelegate display(&log);
    display.supports_platform_feedback = c.display_supports;
    if (c.with_glint)
      runtime.SetGlintApiDelegate(&glint);
    // The null user manager is harmless on this path, which never asks for a token.
    FeedbackModule module(&runtime, c.with_display ? &display : nullptr, nullptr);
    // The module lives for one pass of the loop, so each pass starts a new processor before
    // registering its own module.
    runner_.NewProcessor();
    runner_.Register(&module);
    EXPECT_EQ(test::Describe(Run(test::ArgsBuilder().Add("feedback_args", Report("R9", c.audio)))),
              test::Describe(ActionResult{OK, ""}));
    EXPECT_EQ(log, c.log);
  }
}

// Calls CreateAction directly, so the module's own name check is what gets tested. Valid arguments
// are supplied to show that the name alone causes the rejection.
TEST_F(FeedbackModuleTest, OtherNamesAreUnimplemented) {
  FeedbackModule* module = Build(true, true);
  std::unique_ptr<ActionContext> context =
      ActionContext::Builder().AddArg("feedback_args", Report("R", false)).Build();
  base::test::ScopedLogCapture log(false);
  std::unique_ptr<Action> action = module->CreateAction("feedback.SEND", *context);
  // An unknown name still yields an action, not null; the error arrives when it is executed.
  ASSERT_TRUE(action);
  // Starts at -1 so that a callback that never ran would not pass for the expected status. The
  // result is read right after Execute(), so the callback has to run before that call returns.
  ActionResult result{-1, ""};
  action->Execute(
      base::BindRepeating([](ActionResult* out, const ActionResult& r) { *out = r; }, &result));
  EXPECT_EQ(test::Describe(result), test::Describe(ActionResult{UNIMPLEMENTED, ""}));
  EXPECT_EQ(log.CountContaining("Unsupported action name: feedback.SEND"), 1);
  EXPECT_TRUE(log_.empty());
}

// Developer builds give true even with a usable number such as "190283". Otherwise "0", text, an
// empty string and a number with trailing characters all give true, and only the whole non-zero
// number gives false.
TEST(UploadToStagingTest, Table) {
  struct Case {
    bool developer_build;
    std::string build_number;
    bool staging;
  };
  const Case cases[] = {
      {true, "190283", true}, {false, "0", true},  {false, "abc", true},
      {false, "", true},      {false, "190283", false}, {false, "12x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldUploadCrashReportToStaging(c.developer_build, c.build_number), c.staging)
        << c.developer_build << " " << c.build_number;
  }
}

}  // namespace
}  // namespace vocari_client
