// The push dispatcher with the library's own client on its thread, against the
// push-service and Kestrel stand-ins on loopback over TLS: check-in, login,
// registrations, and pushed messages reaching the listeners on the owner thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/tidewire/relayon_dispatcher_impl.h"
#include "internal/tidewire/testing/fake_connection_status_checker.h"
#include "internal/tidewire/testing/push_stand_ins.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"

namespace vocari_client {
namespace {

using relayon::test::PushServiceStandIn;
using test::FakeConnectionStatusChecker;
using test::FilesAndNetworkPlatform;
using test::PushStandIns;

// Keeps tokens and messages in separate lists, because the test waits for each kind on its own.
// The sender is part of the message text here, so the comparison also covers who sent it.
class Listener : public TidewireDispatcher::Listener {
 public:
  void OnMessageReceived(const std::string& app_id, const std::string& from,
                         const TidewireDispatcher::AppData& app_data,
                         const std::string& raw_data) override {
    EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
    messages.push_back(app_id + " " + from + " " + raw_data);
  }
  void OnIidTokenReceived(const std::string& token) override {
    EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
    tokens.push_back(token);
  }
  std::vector<std::string> messages;
  std::vector<std::string> tokens;
  base::scoped_refptr<base::SingleThreadTaskRunner> runner = base::ThreadTaskRunnerHandle::Get();
};

TEST(RelayonDispatcherPushPathTest, RegistersAndRelaysFromTheRegisteredSender) {
  std::string error;
  auto stand_ins = PushStandIns::Start("Dispatcher CA", &error);
  ASSERT_TRUE(stand_ins) << error;
  PushServiceStandIn* push_service = stand_ins->push_service();
  relayon::test::KestrelService* kestrel = stand_ins->kestrel();
  {
    // Set up before the listeners, which look up the current thread's task runner when they are
    // built.
    base::test::TaskEnvironment env;
    base::test::ScopedLogCapture log(false);
    FilesAndNetworkPlatform platform(stand_ins->dir());
    FakeConnectionStatusChecker checker;
    test::TestLibvocariRuntime runtime;
    // Has to be in place before the dispatcher is built from this runtime.
    runtime.SetConnectionStatusChecker(&checker);
    net::CurlHttpConnectionFactory http(nullptr);
    const UserConfig::PushServerOverrides overrides = stand_ins->overrides();
    Listener one, two;
    {
      // No client factory is passed, so the dispatcher makes the library's own client. The inner
      // block destroys the dispatcher before the listeners, checker and HTTP factory it uses.
      RelayonDispatcherImpl dispatcher(&platform, &runtime, 4, &http, UserConfig::InternalSection(),
                                       overrides);
      dispatcher.RegisterListener("com.vocari.one", "111", &one);
      dispatcher.RegisterListener("com.vocari.two", "222", &two);
      auto wait = [&](const std::function<bool()>& condition) {
        return test::RunUntil(env, condition);
      };
      // Both tokens are needed before pushing: they show that the login is up and both apps are
      // registered.
      ASSERT_TRUE(wait([&] { return one.tokens.size() == 1 && two.tokens.size() == 1; }));
      EXPECT_EQ(one.tokens[0], PushServiceStandIn::TokenFor("com.vocari.one"));
      EXPECT_EQ(two.tokens[0], PushServiceStandIn::TokenFor("com.vocari.two"));
      // Two apps share one device check-in.
      EXPECT_EQ(push_service->checkins().size(), 1u);

      const uint64_t login = push_service->login_id();
      kestrel->Push(login, "m1", "111", "com.vocari.one", "to-one");
      // The forged message is sent between the two good ones on the same login. Since m3 follows
      // it, the arrival of m3 means m2 has already been dealt with, and the log count below needs
      // no extra wait.
      kestrel->Push(login, "m2", "999", "com.vocari.two", "forged");
      kestrel->Push(login, "m3", "222", "com.vocari.two", "to-two");
      ASSERT_TRUE(wait([&] { return one.messages.size() == 1 && two.messages.size() == 1; }));
      EXPECT_EQ(one.messages, (std::vector<std::string>{"com.vocari.one 111 to-one"}));
      EXPECT_EQ(two.messages, (std::vector<std::string>{"com.vocari.two 222 to-two"}));
      EXPECT_EQ(log.CountContaining("Dropped a TIDEWIRE message for app_id: com.vocari.two"), 1);
      EXPECT_EQ(log.CountContaining("Trying start relayon client"), 1);
    }
    // Runs whatever the destroyed dispatcher left queued on the owner thread; the count must not
    // grow.
    env.RunUntilIdle();
    EXPECT_EQ(one.messages.size(), 1u);
  }
}

}  // namespace
}  // namespace vocari_client
