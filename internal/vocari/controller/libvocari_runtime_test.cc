/*
 * Checks the registry's slot rules through a concrete test subclass: reading an empty slot dies,
 * setting a slot twice or to null dies, and the manager delegate alone can be replaced and falls
 * back to the registry's default. The stored services are bare addresses or small fakes, since the
 * tests mostly compare pointers. A death check runs its statement in a child process, so the
 * runtime in the test keeps its state and the following lines carry on from there.
 */
#include "internal/vocari/controller/libvocari_runtime.h"

#include <sstream>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "contrib/platform/platform_api.h"
#include "gtest/gtest.h"
#include "internal/vocari/config/vocari_manager_delegate.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"

namespace vocari_client {

namespace {

// Services the registry only stores: their addresses are all these tests need.
template <typename T>
T* Dummy() {
  // One static per instantiation: different types get different addresses, and repeated calls for
  // one type return the same pointer. No T lives there, so the pointer may be stored and compared
  // but not dereferenced.
  static int storage;
  return reinterpret_cast<T*>(&storage);
}

using TestRuntime = test::TestLibvocariRuntime;

// The test sets the answer through |status|. Observers are ignored, so changing the status
// notifies nobody.
class FakeChecker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return status; }
  void AddObserver(Observer* observer) override {}
  void RemoveObserver(Observer* observer) override {}
  void CheckNow() override {}

  net::ConnectionStatus status = net::ConnectionStatus::DISCONNECTED_FROM_INTERNET;
};

class FakePlatform : public vocari::PlatformApi {
 public:
  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return file_provider; }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

  vocari::FileProvider* file_provider = nullptr;
};

// Answers true where the default delegate answers false, so a call through the registry shows
// which of the two is in the slot.
class HostDelegate : public DefaultVocariManagerDelegate {
 public:
  bool SupportsDeviceSettings() override { return true; }
};

TEST(LibvocariRuntimeDeathTest, EmptySlotsAndDoubleOrNullSets) {
  TestRuntime runtime;
  EventLogger* logger = Dummy<EventLogger>();
  net::HttpConnectionFactory* factory = Dummy<net::HttpConnectionFactory>();
  GlintApiDelegate* glint = Dummy<GlintApiDelegate>();

  EXPECT_DEATH(runtime.GetEventLogger(), "Check failed: event_logger_");
  EXPECT_DEATH(runtime.GetMetricsManager(), "Check failed: metrics_manager_");
  // The status has no slot of its own; it is read through the checker, so the failure names the
  // checker's member.
  EXPECT_DEATH(runtime.GetConnectionStatus(), "Check failed: connection_status_checker_");
  EXPECT_DEATH(runtime.GetGlintApiDelegate(), "Check failed: glint_api_delegate_");

  // The [^_] rejects the member name, which ends in an underscore, so a match proves that the
  // parameter was checked. The death happens in the child, so the slot is still empty for the set
  // that follows.
  EXPECT_DEATH(runtime.SetHttpConnectionFactory(nullptr),
               "Check failed: http_connection_factory[^_]");
  runtime.SetHttpConnectionFactory(factory);
  EXPECT_EQ(runtime.GetHttpConnectionFactory(), factory);
  // The same pointer again is still refused: what counts is that the slot is filled, not that the
  // value differs.
  EXPECT_DEATH(runtime.SetHttpConnectionFactory(factory),
               "Check failed: !http_connection_factory_");

  EXPECT_DEATH(runtime.SetConnectionStatusChecker(nullptr), "Check failed: value");
  runtime.SetEventLogger(logger);
  EXPECT_DEATH(runtime.SetEventLogger(logger), "Check failed: !event_logger_");
  runtime.SetGlintApiDelegate(glint);
  EXPECT_DEATH(runtime.SetGlintApiDelegate(glint), "Check failed: !glint_api_delegate_");
}

TEST(LibvocariRuntimeTest, SlotsHoldWhatWasSet) {
  TestRuntime runtime;
  EventLogger* logger = Dummy<EventLogger>();
  GlintApiDelegate* glint = Dummy<GlintApiDelegate>();
  FakePlatform platform;
  FakeChecker checker;

  EXPECT_FALSE(runtime.HasGlintApiDelegate());
  runtime.SetGlintApiDelegate(glint);
  EXPECT_TRUE(runtime.HasGlintApiDelegate());
  EXPECT_EQ(runtime.GetGlintApiDelegate(), glint);

  runtime.SetEventLogger(logger);
  EXPECT_EQ(runtime.GetEventLogger(), logger);

  // The registry only has to pass this pointer on, so the platform's own address serves as a
  // recognizable non-null value.
  platform.file_provider = reinterpret_cast<vocari::FileProvider*>(&platform);
  runtime.SetFileProvider(&platform);
  EXPECT_EQ(runtime.GetFileProvider(), platform.file_provider);

  runtime.SetConnectionStatusChecker(&checker);
  EXPECT_EQ(runtime.GetConnectionStatusChecker(), &checker);
  EXPECT_EQ(runtime.GetConnectionStatus(), net::ConnectionStatus::DISCONNECTED_FROM_INTERNET);
  // Changed after the checker was registered: the next read must see it, so the registry may not
  // keep a copy of the status.
  checker.status = net::ConnectionStatus::CONNECTED;
  EXPECT_EQ(runtime.GetConnectionStatus(), net::ConnectionStatus::CONNECTED);
}

TEST(LibvocariRuntimeTest, DelegateIsDefaultHostsThenDefaultAgain) {
  base::test::ScopedLogCapture log(/*also_print=*/false);
  TestRuntime runtime;
  VocariManagerDelegate* default_delegate = runtime.GetVocariManagerDelegate();
  ASSERT_NE(default_delegate, nullptr);
  EXPECT_FALSE(default_delegate->SupportsDeviceSettings());
  ActionResult result = default_delegate->ModifySettings("");
  EXPECT_EQ(result.status, 12);
  EXPECT_EQ(result.message, "modify_settings not implemented");

  HostDelegate host;
  // Drops what was logged so far, so the match below can only come from the call that follows.
  log.Clear();
  runtime.SetVocariManagerDelegate(&host);
  EXPECT_EQ(runtime.GetVocariManagerDelegate(), &host);
  EXPECT_TRUE(runtime.GetVocariManagerDelegate()->SupportsDeviceSettings());
  std::ostringstream pointer;
  pointer << static_cast<const void*>(&host);
  EXPECT_TRUE(log.Contains("SetVocariManagerDelegate to " + pointer.str()))
      << pointer.str();

  // This also has to happen before |host| is destroyed: it is declared after |runtime|, so it goes
  // first, and the registry does not own it.
  runtime.SetVocariManagerDelegate(nullptr);
  EXPECT_EQ(runtime.GetVocariManagerDelegate(), default_delegate);
  // The default stayed alive the whole time: a reader that fetched it before the
  // host's delegate was set may still use it.
  EXPECT_EQ(default_delegate->GetHostText(), "");
}

}  // namespace
}  // namespace vocari_client
