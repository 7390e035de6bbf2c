// The manager's direct reads from host threads while the manager thread starts and
// reconfigures. Meant for the ThreadSanitizer build (VOCARI_TSAN) as well: the copies
// are taken under the lock every write of the configuration holds.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/vocari/controller/testing/manager_collaborator_fakes.h"

namespace vocari_client {
namespace {

using VocariManagerThreadsTest = test::ManagerWithFakesTest;

// Two fields that every reconfiguration below changes together: a reader that saw a
// half-written configuration would see them differ.
TEST_F(VocariManagerThreadsTest, HostThreadsReadWholeConfigurations) {
  Create();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> mixed{0};
  std::atomic<int> wrong_ids{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        InternalConfig config;
        impl_->DebugGetInternalConfig(&config);
        if (config.hotword_beep_enabled != config.endpoint_beep_enabled) ++mixed;
        const std::string id = impl_->GetDeviceId();
        if (!id.empty() && !config.libvocari_id.empty() && id != config.libvocari_id) ++wrong_ids;
        ++reads;
      }
    });
  }
  StartFully();
  for (int round = 0; round < 40; ++round) {
    VocariManagerOptionsImpl options;
    options.SetHotwordBeepEnabled(round % 2 == 0);
    options.SetEndpointBeepEnabled(round % 2 == 0);
    impl_->SetOptions(options, base::DoNothing());
    runner_->RunUntilIdle();
  }
  // Let the readers overlap with the manager's work at least a little.
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(wrong_ids.load(), 0);
  InternalConfig last;
  impl_->DebugGetInternalConfig(&last);
  EXPECT_FALSE(last.hotword_beep_enabled);
  EXPECT_FALSE(last.endpoint_beep_enabled);
}

}  // namespace
}  // namespace vocari_client
