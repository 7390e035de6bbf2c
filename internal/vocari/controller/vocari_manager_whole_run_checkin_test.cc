// Whole runs of the boot-up check-in: the manager made through the exported factory
// (or the C interface's handle) over the reference platform, the speech service's
// gRPC stand-in on loopback answering the check-in, real threads throughout.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "contrib/internal/kiln/kiln_client.h"
#include "contrib/internal/kiln/kiln_listeners.h"
#include "contrib/internal/kiln/vocari_embedder.h"
#include "gtest/gtest.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/vocari/controller/testing/whole_run_fixture.h"
#include "internal/vocari/controller/vocari_manager.h"

namespace vocari_client {
namespace test {
namespace {

using Step = vocari::test::GrpcStandin::Step;
using Script = vocari::test::GrpcStandin::Script;
using Exchanges = std::vector<vocari::test::GrpcStandin::Exchange>;

constexpr char kCheckInInput[] = "libvocari.BOOTUP";
constexpr char kSettingsQueryInput[] = "configuration.QUERY_SETTINGS";
// The manager's log line for a failed check-in, followed by the delay in seconds.
// What "ActivityThread" logs as it opens the check-in's call.
constexpr char kCheckInOpened[] = "description='boot-up check-in'";
constexpr char kRescheduling[] = "Bootup checkin has failed, rescheduling in ";

// The service takes the check-in.
Script Accepts() {
  return {Step::WaitEndOfData(), Step::SendStatus(speech::sonder::SONDER_STATUS_DONE_SUCCESS),
          Step::Finish(0)};
}

// Whether a request of |exchange| carries |text| (the check-in's input name).
bool Carries(const vocari::test::GrpcStandin::Exchange& exchange, const std::string& text) {
  for (const auto& request : exchange.requests) {
    if (request.SerializeAsString().find(text) != std::string::npos) return true;
  }
  return false;
}

// The check-ins among |exchanges|, in order of arrival.
Exchanges CheckIns(const Exchanges& exchanges) {
  Exchanges found;
  for (const auto& exchange : exchanges)
    if (Carries(exchange, kCheckInInput)) found.push_back(exchange);
  return found;
}

// The check-ins |speech| has seen so far, in order of arrival.
Exchanges SeenCheckIns(vocari::test::GrpcStandin* speech) {
  Exchanges all;
  speech->WaitFor([&all](const Exchanges& exchanges) {
    all = exchanges;
    return true;
  });
  return CheckIns(all);
}

class VocariManagerWholeRunCheckInTest : public WholeRunFixture {
 protected:
  void SetUp() override {
    WholeRunFixture::SetUp();
    // A new user makes the product's push handler query the server settings, beside
    // the check-in; the service takes those queries.
    for (int i = 0; i < 3; ++i) speech()->AddScriptFor(kSettingsQueryInput, Accepts());
  }

  Exchanges SeenCheckIns() { return test::SeenCheckIns(speech()); }

  // Makes the manager, adds the counter, hands over |tokens| (none: the platform's
  // accounts are used) and starts with listening on.
  void StartManager(const std::vector<std::pair<std::string, std::string>>& tokens) {
    CreateManager();
    ASSERT_TRUE(manager());
    manager()->AddDeviceStateListener(&counter_);
    if (!tokens.empty()) manager()->SetAuthTokens(tokens);
    manager()->EnableListening(true);
    manager()->Start();
  }

  // Declared before the fixture's manager goes (in TearDown), destroyed after it.
  DeviceStateCounter counter_;
};

TEST_F(VocariManagerWholeRunCheckInTest, CheckInCarriesTheBearerTokenAndFinishesStartUpOnce) {
  base::test::ScopedLogCapture log(false);
  speech()->AddScriptFor(kCheckInInput, Accepts());
  StartManager({{"0", "whole-run-access-token"}});
  ASSERT_TRUE(WaitFor([this] { return counter_.start_finished.load() == 1; }));
  Exchanges check_ins = SeenCheckIns();
  ASSERT_EQ(check_ins.size(), 1u);
  EXPECT_TRUE(check_ins[0].has_authorization);
  EXPECT_EQ(check_ins[0].authorization, "Bearer whole-run-access-token");
  // The line the test without a user looks for.
  EXPECT_EQ(log.CountContaining(kCheckInOpened), 1);
  DestroyManager();
  // Once: no second check-in, no second notice.
  EXPECT_EQ(counter_.start_finished.load(), 1);
  EXPECT_EQ(SeenCheckIns().size(), 1u);
}

TEST_F(VocariManagerWholeRunCheckInTest, FailedCheckInsAreRetriedWithGrowingDelays) {
  base::test::ScopedLogCapture log(false);
  // Bytes that are no response (the client gives up on the call), then a call that
  // ends with the connection gone as the client sees it, then success.
  speech()->AddScriptFor(kCheckInInput, {Step::WaitEndOfData(),
                                         Step::SendRaw(std::string("\xff\xfe\x01garbage", 10)),
                                         Step::KeepOpen()});
  speech()->AddScriptFor(kCheckInInput,
                         {Step::WaitEndOfData(), Step::Finish(14, "connection dropped")});
  speech()->AddScriptFor(kCheckInInput, Accepts());
  StartManager({{"0", "whole-run-access-token"}});

  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(speech()->WaitFor(
        [attempt](const Exchanges& exchanges) { return CheckIns(exchanges).size() >= attempt; },
        base::Seconds(20)))
        << "attempt " << attempt;
  }
  ASSERT_TRUE(WaitFor([this] { return counter_.start_finished.load() == 1; }));
  for (const auto& check_in : SeenCheckIns())
    EXPECT_EQ(check_in.authorization, "Bearer whole-run-access-token");
  // The delays the manager scheduled, as it logs them: 0.5 s after the first failure
  // and three times that after the second, each less up to a tenth of jitter. They
  // are read off the clock just after the failure was counted, so a loaded machine
  // may only take a few milliseconds more off them.
  std::vector<double> delays;
  for (const std::string& message : log.messages()) {
    const size_t at = message.find(kRescheduling);
    if (at != std::string::npos)
      delays.push_back(strtod(message.c_str() + at + strlen(kRescheduling), nullptr));
  }
  ASSERT_EQ(delays.size(), 2u);
  EXPECT_GE(delays[0], 0.40);
  EXPECT_LE(delays[0], 0.50);
  EXPECT_GE(delays[1], 1.30);
  EXPECT_LE(delays[1], 1.50);
  DestroyManager();
  EXPECT_EQ(counter_.start_finished.load(), 1);
  EXPECT_EQ(SeenCheckIns().size(), 3u);
}

TEST_F(VocariManagerWholeRunCheckInTest, NoSignedInUserNeverChecksIn) {
  base::test::ScopedLogCapture log(false);
  StartManager({});
  // The processor started: this is where a signed-in device checks in.
  ASSERT_TRUE(WaitFor([&log] { return log.Contains("VocariManagerImpl process has initialized"); }));
  // The attempt runs in the same task of the manager thread as that line, and a
  // check-in it sends is handed to "ActivityThread", which logs it as it opens the
  // call. Once both threads ran a task queued behind those, the attempt has either
  // logged its call or sent none.
  ASSERT_TRUE(RunOnManagerThread(base::BindOnce([] {})));
  ASSERT_TRUE(RunOnActivityThread(base::BindOnce([] {})));
  EXPECT_FALSE(log.Contains(kCheckInOpened));
  DestroyManager();
  EXPECT_TRUE(SeenCheckIns().empty());
  EXPECT_EQ(counter_.start_finished.load(), 0);
}

// --- The C interface in process.

std::mutex g_lock;
// (event code, JSON text or "").
std::vector<std::pair<int, std::string>>* g_events = nullptr;
vocari_handle* g_handle = nullptr;
// Whether the handle had marked itself started when event 0 arrived.
std::atomic<int> g_started_at_event_zero{-1};
std::atomic<bool> g_freed{false};
std::atomic<int> g_calls_after_free{0};

extern "C" void RecordEvent(int event_code, char* json) {
  if (g_freed) ++g_calls_after_free;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (event_code == VOCARI_EVENT_START_FINISHED && g_handle) {
      g_started_at_event_zero = reinterpret_cast<kiln::KilnClient*>(g_handle)->started() ? 1 : 0;
    }
    if (g_events) g_events->emplace_back(event_code, json ? json : "");
  }
  free(json);
}

class VocariWholeRunCInterfaceTest : public WholeRunFixture {
 protected:
  void SetUp() override {
    // The test sets VOCARI_DISABLE_MUTE_TTS while the library's threads read the
    // environment (ALSA reads it whenever the capture opens). glibc's setenv moves the
    // environment to a new array only when it grows, freeing the old one under a
    // concurrent reader; setting the variable once here, before any of the library's
    // threads runs, leaves room, so the later set reuses the array in place.
    setenv("VOCARI_DISABLE_MUTE_TTS", "1", 1);
    unsetenv("VOCARI_DISABLE_MUTE_TTS");
    WholeRunFixture::SetUp();
    // A repeated run starts counting afresh.
    g_freed = false;
    g_calls_after_free = 0;
    g_started_at_event_zero = -1;
    std::lock_guard<std::mutex> hold(g_lock);
    g_events = &events_;
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_events = nullptr;
      g_handle = nullptr;
    }
    unsetenv("VOCARI_DISABLE_MUTE_TTS");
    WholeRunFixture::TearDown();
  }

  std::vector<std::pair<int, std::string>> Events() {
    std::lock_guard<std::mutex> hold(g_lock);
    return events_;
  }
  // Where (code, text containing |part|) first is in the events; -1 when absent.
  int Find(int code, const std::string& part = "") {
    const auto events = Events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].first == code && events[i].second.find(part) != std::string::npos)
        return static_cast<int>(i);
    }
    return -1;
  }
  int Count(int code, const std::string& part) {
    int n = 0;
    for (const auto& event : Events())
      n += event.first == code && event.second.find(part) != std::string::npos;
    return n;
  }

 private:
  std::vector<std::pair<int, std::string>> events_;
};

TEST_F(VocariWholeRunCInterfaceTest, EventsAroundTheCheckInAndTheEndOfTheHandle) {
  // Before the handle: the manager's logging then leaves the capture as the sink.
  base::test::ScopedLogCapture log(false);
  speech()->AddScriptFor(kCheckInInput, Accepts());
  for (int i = 0; i < 3; ++i) speech()->AddScriptFor(kSettingsQueryInput, Accepts());
  vocari_handle* handle = vocari_new(&RecordEvent, "whole-run-model", root().c_str());
  ASSERT_NE(handle, nullptr);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_handle = handle;
  }
  vocari_set_access_token(handle, "c-interface-token", 17);
  // Muted before start-up finishes: the host hears it, nothing is played.
  vocari_set_mic_mute(handle, 1);
  vocari_start(handle);
  EXPECT_EQ(std::string(vocari_device_id(handle)).size(), 32u);
  ASSERT_TRUE(WaitFor([this] { return Find(VOCARI_EVENT_START_FINISHED) >= 0; }));
  EXPECT_EQ(g_started_at_event_zero.load(), 1);
  const int muted = Find(VOCARI_EVENT_MIC_MUTED_CHANGED, "true");
  ASSERT_GE(muted, 0);
  EXPECT_LT(muted, Find(VOCARI_EVENT_START_FINISHED));
  EXPECT_FALSE(log.Contains("resource_id=2001"));
  // The check-in; the settings queries of the new user may come before it.
  const Exchanges check_ins = SeenCheckIns(speech());
  ASSERT_EQ(check_ins.size(), 1u);
  EXPECT_EQ(check_ins[0].authorization, "Bearer c-interface-token");

  // After event 0 the unmute asks for its sound.
  vocari_set_mic_mute(handle, 0);
  ASSERT_TRUE(WaitFor([this] { return Find(VOCARI_EVENT_MIC_MUTED_CHANGED, "false") >= 0; }));
  EXPECT_TRUE(WaitFor([&log] { return log.Contains("resource_id=2002"); }));

  // With VOCARI_DISABLE_MUTE_TTS the change still reaches the host, silently.
  setenv("VOCARI_DISABLE_MUTE_TTS", "1", 1);
  vocari_set_mic_mute(handle, 1);
  ASSERT_TRUE(WaitFor([this] { return Count(VOCARI_EVENT_MIC_MUTED_CHANGED, "true") == 2; }));

  // A change still on its way as the handle goes: no listener call follows the
  // return, and the manager's teardown has finished by then.
  WaitForNoHttpTransfers();
  vocari_set_mic_mute(handle, 0);
  vocari_free(handle);
  g_freed = true;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_handle = nullptr;
  }
  const std::vector<std::string> journal = Journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back(), "facade:~LoggingManager");
  EXPECT_FALSE(log.Contains("resource_id=2001"));
  vocari_set_mic_mute(nullptr, 1);
  vocari_set_mic_mute(nullptr, 0);
  EXPECT_EQ(g_calls_after_free.load(), 0);
  EXPECT_EQ(Count(VOCARI_EVENT_START_FINISHED, ""), 1);
}

// A first run: no configuration folder when the handle is made, so the folder of the
// mic-state file only appears later. Muting after the start still reaches the host,
// and the speech processor stops listening to the capture.
TEST_F(VocariWholeRunCInterfaceTest, MuteOnAFirstRunStopsListening) {
  base::test::ScopedLogCapture log(false);
  std::filesystem::remove_all(ConfigDir());
  vocari_handle* handle = vocari_new(&RecordEvent, "whole-run-model", root().c_str());
  ASSERT_NE(handle, nullptr);
  vocari_start(handle);
  ASSERT_TRUE(WaitFor([&log] { return log.Contains("Speech processor is starting to listen."); }));
  // The state the start reports: not muted.
  ASSERT_TRUE(WaitFor([this] { return Find(VOCARI_EVENT_MIC_MUTED_CHANGED, "false") >= 0; }));

  vocari_set_mic_mute(handle, 1);
  EXPECT_TRUE(WaitFor([this] { return Find(VOCARI_EVENT_MIC_MUTED_CHANGED, "true") >= 0; }));
  EXPECT_TRUE(WaitFor([&log] { return log.Contains("Speech processor is not listening."); }));
  vocari_free(handle);
  EXPECT_EQ(Count(VOCARI_EVENT_MIC_MUTED_CHANGED, "true"), 1);
}

}  // namespace
}  // namespace test
}  // namespace vocari_client
