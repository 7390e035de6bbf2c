#include "internal/vocari/action/common_clock/common_clock_module.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/vocari/action/action_result.h"
#include "internal/vocari/config/action_context.h"
#include "shared/proto/common_clock_input.pb.h"
#include "shared/proto/common_clock_source_args.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/typed_value.h"
#include "internal/vocari/action/common_clock/time_sync_requester.h"
#include "internal/vocari/action/common_clock/time_sync_responder.h"

namespace vocari_client {
namespace {

net::IPAddress Ip(const char* literal) {
  net::IPAddress address;
  CHECK(address.AssignFromIPLiteral(literal));
  return address;
}

// The address never changes, so observers can be ignored. The host fragment that follows from
// these values is 0.0.0.20.
class Tracker : public net::AddressTracker {
 public:
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void Init() override {}
  net::AddressList GetAddresses() override { return {}; }
  net::IPAddress GetLocalAddress() override { return Ip("192.168.1.20"); }
  net::IPAddress GetNetmask() override { return Ip("255.255.255.0"); }
};

// Being connected from the beginning leaves user tokens as the one condition still missing for a
// source request.
class Checker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return net::ConnectionStatus::CONNECTED; }
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void CheckNow() override {}
};

class NullResponder : public TimeSyncResponder {
 public:
  bool Start() override { return true; }
};

// Has no estimate at any time, so a conversion that succeeds in these tests can only come from
// this device being the source itself.
class NullRequester : public TimeSyncRequester {
 public:
  bool Start() override { return true; }
  void SetResponseCallback(ResponseCallback) override {}
  bool GetEstimate(int64_t*, double*) override { return false; }
};

// Records endpoints as text in a vector of the fixture, which stays readable although the module
// owns the factory.
class RequesterCounter : public CommonClockIo::Factory {
 public:
  explicit RequesterCounter(std::vector<std::string>* sources) : sources_(sources) {}
  std::unique_ptr<TimeSyncRequester> CreateRequester(const net::IPEndpoint& source,
                                                     CommonClockIo::Clock) override {
    sources_->push_back(source.ToString());
    return std::make_unique<NullRequester>();
  }
  std::unique_ptr<TimeSyncResponder> CreateResponder(const net::IPEndpoint&,
                                                     CommonClockIo::Clock) override {
    return std::make_unique<NullResponder>();
  }

 private:
  std::vector<std::string>* const sources_;
};

class CommonClockModuleTest : public ::testing::Test {
 protected:
  CommonClockModuleTest() {
    // The clock returns a constant other than 0, because CommonClockIo takes a reading of 0 as a
    // sign that audio timestamps may not be supported and then sends no request.
    module_ = std::make_unique<CommonClockModule>(
        &checker_, &tracker_, base::BindRepeating([] { return int64_t{42}; }), runner_,
        base::BindRepeating(
            [](std::vector<std::pair<std::string, std::string>>* out, const std::string& i,
               const std::string& d) { out->emplace_back(i, d); },
            &sent_),
        std::make_unique<RequesterCounter>(&sources_));
    // Lets the I/O part's posted initialisation finish before the test body starts.
    runner_->RunUntilIdle();
  }
  ~CommonClockModuleTest() override {
    module_.reset();
    // The module's destructor only posts the deletion of its I/O part. Running the queue here
    // performs it while the borrowed tracker and checker are still alive.
    runner_->RunUntilIdle();
    runner_->ClearPendingTasks();
  }

  // Creates and executes one action, then drains the runner so that work the action passed to the
  // I/O part has also taken effect when the caller looks at sources_ or converts a time.
  ActionResult Run(const std::string& name, const vocari::api::ClientOp::Args& args) {
    std::unique_ptr<ActionContext> context = ActionContext::Builder().SetArgs(args).Build();
    std::unique_ptr<Action> action = module_->CreateAction(name, *context);
    ActionResult result;
    // A value preset before execution makes an action that never reports a result fail the status
    // comparison.
    result.status = -1;
    action->Execute(base::BindRepeating([](ActionResult* out, const ActionResult& r) { *out = r; },
                                        &result));
    runner_->RunUntilIdle();
    return result;
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  Tracker tracker_;
  Checker checker_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::vector<std::string> sources_;
  std::unique_ptr<CommonClockModule> module_;
};

// The supported list has just the inbound action; the outbound request name is not offered as one.
TEST_F(CommonClockModuleTest, DescribesItself) {
  EXPECT_EQ(module_->GetName(), "common_clock");
  EXPECT_TRUE(module_->GetModuleContexts().empty());
  const std::vector<ActionDescriptor> actions = module_->GetSupportedActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].action_name, "common_clock.SET_SOURCE");
}

TEST_F(CommonClockModuleTest, CreateActionOutcomes) {
  // A null fragment leaves the field unset, while an empty one sets it to empty text. The two fail
  // at different points: the first when the action is created, the second when the text is parsed,
  // hence the different messages in the table.
  auto args_with = [](const char* fragment) {
    vocari::api::ClientOp::Args args;
    vocari::api::client_op::CommonClockSourceArgs source;
    if (fragment)
      source.set_host_ip_fragment(fragment);
    vocari::AppendTypedValue("common_clock_source_args", source, args.mutable_entries());
    return args;
  };
  const struct {
    const char* name;
    const char* action;
    vocari::api::ClientOp::Args args;
    int32_t status;
    const char* message;
  } cases[] = {
      {"unsupported name", "common_clock.REQUEST_SOURCE", args_with("0.0.0.5"), UNIMPLEMENTED, ""},
      {"no arguments", "common_clock.SET_SOURCE", vocari::api::ClientOp::Args(), INVALID_ARGUMENT,
       "No clock source information in arguments."},
      {"no field 1", "common_clock.SET_SOURCE", args_with(nullptr), INVALID_ARGUMENT,
       "No host IP fragment for clock source."},
      {"malformed fragment", "common_clock.SET_SOURCE", args_with("0.0.0.x"), INVALID_ARGUMENT,
       "Invalid host IP fragment for clock source."},
      {"empty fragment", "common_clock.SET_SOURCE", args_with(""), INVALID_ARGUMENT,
       "Invalid host IP fragment for clock source."},
      {"another device", "common_clock.SET_SOURCE", args_with("0.0.0.23"), OK, ""},
  };
  // The cases share one module, so the requesters they cause add up in sources_ and are checked
  // together after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture log(false);
    const ActionResult result = Run(c.action, c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, c.message);
    if (c.status == UNIMPLEMENTED) {
      EXPECT_TRUE(log.Contains("Unsupported action name: common_clock.REQUEST_SOURCE"));
    }
  }
  EXPECT_EQ(sources_, (std::vector<std::string>{"192.168.1.23:10001"}));
}

TEST_F(CommonClockModuleTest, OwnFragmentMakesCommonTimeLocalTime) {
  int64_t common = 0, error = 0;
  // No source has been named yet, so there is nothing to convert to.
  EXPECT_FALSE(module_->ConvertToCommonTime(5000, &common, &error));
  vocari::api::ClientOp::Args args;
  vocari::api::client_op::CommonClockSourceArgs source;
  source.set_host_ip_fragment("0.0.0.20");
  vocari::AppendTypedValue("common_clock_source_args", source, args.mutable_entries());
  EXPECT_EQ(Run("common_clock.SET_SOURCE", args).status, OK);
  ASSERT_TRUE(module_->ConvertToCommonTime(5000, &common, &error));
  EXPECT_EQ(common, 5000);
  EXPECT_EQ(error, 0);
}

TEST_F(CommonClockModuleTest, TokensSendTheSourceRequestFromTheModuleThread) {
  module_->OnNewAuthTokens({{"user", "token"}});
  // One drain covers both steps: the token work of the I/O part and the request it posts back to
  // the module's runner.
  runner_->RunUntilIdle();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second, "common_clock.REQUEST_SOURCE");
  vocari::api::Interaction interaction;
  // The sender receives serialized bytes, so they are parsed again to check the message as a
  // receiver would read it.
  ASSERT_TRUE(interaction.ParseFromString(sent_[0].first));
  const vocari::api::ClientInput& input = interaction.client_interaction().client_input();
  EXPECT_EQ(input.input_name(), "common_clock.REQUEST_SOURCE");
  ASSERT_EQ(input.params().count("common_clock_request_source_params"), 1u);
  // The parameter travels as a wrapper of type name and serialized bytes, so its content needs a
  // second parse.
  const vocari::api::Protobuf& value = input.params().at("common_clock_request_source_params");
  EXPECT_EQ(value.type_name(), "vocari.api.client_input.CommonClockRequestSourceParam");
  vocari::api::client_input::CommonClockRequestSourceParam param;
  ASSERT_TRUE(param.ParseFromString(value.value()));
  // Reason 1 stands for new tokens here; a watchdog expiry would give 2.
  EXPECT_EQ(param.request_reason(), 1);
  EXPECT_EQ(param.host_ip_fragment(), "0.0.0.20");
}

}  // namespace
}  // namespace vocari_client
