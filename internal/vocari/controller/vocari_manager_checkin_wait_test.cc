// Why a start-up waits: each reason the boot-up check-in is held back is logged once
// as a WARNING, on the mock-time runner standing in for the manager thread.
#include <string>

#include "gtest/gtest.h"
#include "internal/vocari/controller/testing/manager_collaborator_fakes.h"

namespace vocari_client {
namespace {

using VocariManagerCheckinWaitTest = test::ManagerWithFakesTest;

constexpr char kNoToken[] = "Boot-up check-in waits: no signed-in user has a token yet";
constexpr char kNotConnected[] =
    "Boot-up check-in waits: the device is not connected (connection status 5)";

TEST_F(VocariManagerCheckinWaitTest, EachReasonIsToldOnce) {
  Create();
  StartFully();
  checker_->Change(net::ConnectionStatus::CONNECTING);
  impl_->UpdateTokens({});  // Still no user: not told again.
  runner_->RunUntilIdle();
  EXPECT_EQ(capture_.CountContaining(kNoToken), 1);
  EXPECT_EQ(capture_.CountContaining("Boot-up check-in waits: the device is not connected"), 0);

  for (int i = 0; i < 2; ++i) {
    impl_->UpdateTokens({{"u", "t"}});
    runner_->RunUntilIdle();
  }
  EXPECT_EQ(capture_.CountContaining(kNotConnected), 1);
  EXPECT_TRUE(activity_manager_->voiceless.empty());

  checker_->Change(net::ConnectionStatus::CONNECTED);
  ASSERT_EQ(activity_manager_->voiceless.size(), 1u);
  // The service does not answer: the existing line tells the next attempt each time.
  std::move(activity_manager_->voiceless.back().done).Run(false);
  runner_->RunUntilIdle();
  EXPECT_EQ(capture_.CountContaining("Bootup checkin has failed, rescheduling in "), 1);
  EXPECT_EQ(capture_.CountContaining(kNoToken), 1);
  EXPECT_EQ(capture_.CountContaining(kNotConnected), 1);
}

TEST_F(VocariManagerCheckinWaitTest, NothingIsToldWhenTheCheckInGoesOut) {
  Create();
  impl_->SetAuthTokens({{"u", "t"}});
  StartFully();
  ASSERT_EQ(activity_manager_->voiceless.size(), 1u);
  EXPECT_EQ(capture_.CountContaining("Boot-up check-in waits"), 0);
}

}  // namespace
}  // namespace vocari_client
