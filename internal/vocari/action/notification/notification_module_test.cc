/*
 * Drives a notification module through HandleAction on a mock clock and checks what comes out: the
 * reported result, the bus events, the ids told to the delegate, the module context and the stored
 * file. The fixture collects events and removals in lists that the tests compare whole, so an
 * extra report fails as well as a missing one. Build creates the module and has to come before
 * Set, Remove or Handle, which also run the tasks already due. To reach a later expiry a test
 * moves the clock itself.
 */
#include "internal/vocari/action/notification/notification_module.h"

#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "gtest/gtest.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/vocari_manager_delegate.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/proto/notification_args.pb.h"
#include "shared/proto/notification_params.pb.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace {

using vocari::api::client_op::NotificationArgs;
using vocari::api::params::NotificationParams;
using Strings = std::vector<std::string>;

constexpr char kKey[] = "notification test key";

// Keeps the removal reports in order, duplicates and empty ids included, so a test can check how
// often the module reported and not just for which ids.
class RecordingDelegate : public DefaultVocariManagerDelegate {
 public:
  void OnActionNotification(const std::string& notification_id) override {
    removed.push_back(notification_id);
  }
  Strings removed;
};

class NotificationModuleTest : public testing::Test {
 protected:
  NotificationModuleTest() {
    // The key is process-wide and gtest builds a new fixture for each test, so it is set just
    // once. The start-up test wraps blobs with kKey itself and depends on this being the key in
    // force.
    if (!vocari::ScrambledBlobKey::IsSet())
      vocari::ScrambledBlobKey::Set(kKey);
    // mkdtemp writes the final name over the X characters in place, so the buffer has to be a
    // writable array and is copied to dir_ afterwards.
    char dir_template[] = "/tmp/notification_module_test.XXXXXX";
    EXPECT_TRUE(mkdtemp(dir_template));
    dir_ = dir_template;
    files_ = std::make_unique<vocari::FileProviderImpl>(
        "{\"platform_config\":{\"root_path\":\"" + dir_ + "\"}}");
    runtime_.SetVocariManagerDelegate(&delegate_);
    // Events arrive as tasks on runner_, so events_ is filled only when the runner runs; Handle
    // sees to that. An event is kept as publisher and type, for example "NotificationModule 0" for
    // type 0.
    subscription_ = metrics_.Subscribe<monitoring::DeviceStateEvent>(
        base::BindRepeating(
            [](Strings* events, const monitoring::DeviceStateEvent& event) {
              events->push_back(event.source_name + " " + std::to_string(event.type));
            },
            &events_),
        runner_);
  }
  ~NotificationModuleTest() override {
    // The module goes first, while the files, metrics and runtime it borrows still exist. The
    // subscription has to end here because events_ is declared after subscription_ and would
    // otherwise be destroyed before it. Clearing the runner drops whatever is still queued, such
    // as expiries not yet due.
    module_.reset();
    subscription_.reset();
    runtime_.SetVocariManagerDelegate(nullptr);
    runner_->ClearPendingTasks();
    std::filesystem::remove_all(dir_);
  }

  void Build() {
    module_ = std::make_unique<NotificationModule>(files_.get(), nullptr, &metrics_, &runtime_,
                                                   runner_, runner_->GetMockClock());
  }
  // Runs one action and returns what it reported. With null args the context carries no argument
  // at all, which is how the failure cases are made; a status of -1 means the callback did not
  // run.
  ActionResult Handle(const std::string& name, const std::string& key,
                      const NotificationArgs* args) {
    ActionContext::Builder builder;
    if (args)
      builder.AddArg(key, *args);
    std::unique_ptr<ActionContext> context = builder.Build();
    ActionResult result{-1, "not reported"};
    // The callback writes to the local result, which works because the module reports before it
    // returns and hands out no handle.
    EXPECT_FALSE(module_->HandleAction(
        name, *context, false, base::RepeatingClosure(),
        base::BindRepeating([](ActionResult* out, const ActionResult& r) { *out = r; },
                            &result)));
    // Delivers the bus events and runs expiries that are already due, without moving the mock
    // clock forward.
    runner_->RunUntilIdle();
    return result;
  }
  ActionResult Set(const std::string& id, const std::string& text = "text",
                   const int64_t* expiry_ms = nullptr) {
    NotificationArgs args;
    args.set_notification_id(id);
    args.set_field_7(text);
    // A null pointer leaves the field unset, so the module's own ten-minute expiry applies.
    // Passing a pointer keeps the whole int64 range, 0 and the extremes included, available as
    // real values.
    if (expiry_ms)
      args.set_expiry_time_ms(*expiry_ms);
    return Handle("notification.SET_NOTIFICATION", "notification_set_args", &args);
  }
  ActionResult Remove(const std::string& id) {
    NotificationArgs args;
    args.set_notification_id(id);
    return Handle("notification.REMOVE_NOTIFICATION", "notification_remove_args", &args);
  }
  // The active ids as the service would see them. No context gives an empty list; if there is one,
  // its key and type are checked on the way.
  Strings ContextIds() {
    const std::vector<ModuleContext> contexts = module_->GetModuleContexts();
    if (contexts.empty())
      return {};
    EXPECT_EQ(contexts[0].key, "notification");
    EXPECT_EQ(contexts[0].type_name, "vocari.api.params.NotificationParams");
    NotificationParams params;
    EXPECT_TRUE(params.ParseFromString(contexts[0].value));
    return Strings(params.notification_ids().begin(), params.notification_ids().end());
  }
  // The stored file, unwrapped.
  NotificationParams Stored() {
    NotificationParams params;
    EXPECT_TRUE(params.ParseFromString(
        vocari::UnwrapScrambledBlob(files_->ReadFile(NotificationModule::kStoreKey))));
    return params;
  }
  void ExpectStoredMatchesContext() {
    const NotificationParams stored = Stored();
    EXPECT_EQ(Strings(stored.notification_ids().begin(), stored.notification_ids().end()),
              ContextIds());
  }

  // The runner is declared first and so destroyed last, after the members that post to it.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  std::string dir_;
  std::unique_ptr<vocari::FileProviderImpl> files_;
  monitoring::MetricsManager metrics_;
  test::TestLibvocariRuntime runtime_;
  RecordingDelegate delegate_;
  std::unique_ptr<monitoring::Subscription> subscription_;
  Strings events_;
  std::unique_ptr<NotificationModule> module_;
};

TEST_F(NotificationModuleTest, NameAndActions) {
  Build();
  EXPECT_EQ(module_->GetName(), "notification");
  const std::vector<ActionDescriptor> actions = module_->GetSupportedActions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].action_name, "notification.SET_NOTIFICATION");
  EXPECT_EQ(actions[1].action_name, "notification.REMOVE_ALL_NOTIFICATIONS");
  EXPECT_EQ(actions[2].action_name, "notification.REMOVE_NOTIFICATION");
  for (const ActionDescriptor& action : actions)
    EXPECT_EQ(action.version, 1);
}

TEST_F(NotificationModuleTest, ExpiresAfterTenMinutes) {
  Build();
  ASSERT_EQ(Set("a").status, OK);
  EXPECT_EQ(events_, (Strings{"NotificationModule 0"}));
  EXPECT_EQ(ContextIds(), (Strings{"a"}));
  ExpectStoredMatchesContext();
  // Stops one second short, at 9:59, then goes to exactly 10:00, so both an early and a late
  // expiry fail.
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(10) - base::TimeDelta::FromSeconds(1));
  EXPECT_TRUE(delegate_.removed.empty());
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(events_, (Strings{"NotificationModule 0", "NotificationModule 1"}));
  EXPECT_EQ(delegate_.removed, (Strings{"a"}));
  EXPECT_TRUE(ContextIds().empty());
}

TEST_F(NotificationModuleTest, SetSetRemove) {
  Build();
  ASSERT_EQ(Set("a").status, OK);
  ASSERT_EQ(Set("b").status, OK);
  ASSERT_EQ(Remove("a").status, OK);
  // Both sets publish type 0, the second one although a notification is already active. Removing
  // "a" publishes nothing, because "b" is left.
  EXPECT_EQ(events_, (Strings{"NotificationModule 0", "NotificationModule 0"}));
  EXPECT_EQ(delegate_.removed, (Strings{"a"}));
  EXPECT_EQ(ContextIds(), (Strings{"b"}));
  ExpectStoredMatchesContext();
}

TEST_F(NotificationModuleTest, ExpiryTimes) {
  Build();
  const int64_t now_ms = runner_->Now().ToUnixMillis();
  // gone_after is how far the clock must move from the set until the expiry. The two past times
  // need no move, as Handle has already run them. They also take no time on the mock clock, so
  // now_ms is still current when "soon" is set and its 30000 ms are a full 30 seconds.
  struct Case {
    const char* id;
    int64_t expiry_ms;
    base::TimeDelta gone_after;
  } cases[] = {
      {"past", now_ms - 5000, base::TimeDelta()},
      {"far past", std::numeric_limits<int64_t>::min(), base::TimeDelta()},
      {"soon", now_ms + 30000, base::TimeDelta::FromSeconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    delegate_.removed.clear();
    ASSERT_EQ(Set(c.id, "t", &c.expiry_ms).status, OK);
    runner_->FastForwardBy(c.gone_after);
    EXPECT_EQ(delegate_.removed, (Strings{c.id}));
  }
  // Far in the future: nothing overflows, and it is still there a day later.
  const int64_t far = std::numeric_limits<int64_t>::max();
  delegate_.removed.clear();
  ASSERT_EQ(Set("future", "t", &far).status, OK);
  runner_->FastForwardBy(base::TimeDelta::FromDays(1));
  EXPECT_TRUE(delegate_.removed.empty());
  EXPECT_EQ(ContextIds(), (Strings{"future"}));
}

TEST_F(NotificationModuleTest, SetAgainPostponesTheExpiry) {
  Build();
  ASSERT_EQ(Set("a").status, OK);
  // Set at 0 and again at 9 minutes, the expiries fall at 10 and 19 minutes. At 10 the first one
  // runs but is no longer the latest for "a", so nothing happens; at 19 the second removes it.
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(9));
  ASSERT_EQ(Set("a").status, OK);
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(1));
  EXPECT_EQ(ContextIds(), (Strings{"a"})) << "the first expiry no longer counts";
  EXPECT_TRUE(delegate_.removed.empty());
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(9));
  EXPECT_TRUE(ContextIds().empty());
  EXPECT_EQ(delegate_.removed, (Strings{"a"}));
}

TEST_F(NotificationModuleTest, RemovalsOfUnknownAndAll) {
  Build();
  // Unknown id while empty: still "none left", still the delegate.
  ASSERT_EQ(Remove("ghost").status, OK);
  EXPECT_EQ(events_, (Strings{"NotificationModule 1"}));
  EXPECT_EQ(delegate_.removed, (Strings{"ghost"}));
  ASSERT_EQ(Set("a").status, OK);
  ASSERT_EQ(Set("b").status, OK);
  events_.clear();
  delegate_.removed.clear();
  ASSERT_EQ(Handle("notification.REMOVE_ALL_NOTIFICATIONS", "", nullptr).status, OK);
  EXPECT_EQ(events_, (Strings{"NotificationModule 1"}));
  EXPECT_EQ(delegate_.removed, (Strings{""}));
  EXPECT_EQ(Stored().notification_ids_size(), 0);
  // A removed id's expiry still reports, as the set is empty by then.
  delegate_.removed.clear();
  // Removing all did not cancel the two posted expiries. Both fall due at ten minutes and run in
  // the order in which they were set.
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(10));
  EXPECT_EQ(delegate_.removed, (Strings{"a", "b"}));
}

TEST_F(NotificationModuleTest, Failures) {
  Build();
  NotificationArgs args;
  struct Case {
    std::string name;
    const NotificationArgs* args;
    int32_t status;
    std::string message;
  } cases[] = {
      {"notification.SET_NOTIFICATION", nullptr, INVALID_ARGUMENT,
       "Invalid argument for set notification"},
      {"notification.REMOVE_NOTIFICATION", nullptr, INVALID_ARGUMENT,
       "Invalid argument for set notification"},
      {"notification.PING", &args, UNIMPLEMENTED, "Unknown action: notification.PING"},
  };
  for (const Case& c : cases) {
    base::test::ScopedLogCapture log(false);
    const ActionResult result = Handle(c.name, "notification_set_args", c.args);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
  }
  // A refused action must stop before it touches the state, so there is no event and no removal.
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(delegate_.removed.empty());
}

TEST_F(NotificationModuleTest, SoftResetStoresAnEmptyState) {
  Build();
  ASSERT_EQ(Set("a", "hello").status, OK);
  EXPECT_EQ(Stored().stored_text(), "hello");
  module_->OnSoftReset();
  EXPECT_TRUE(ContextIds().empty());
  EXPECT_EQ(files_->ReadFile(NotificationModule::kStoreKey), "");
  // A message with nothing set has size 0, so this covers the text as well as the ids.
  EXPECT_EQ(Stored().ByteSizeLong(), 0u);
}

TEST_F(NotificationModuleTest, StartUpReadsButStartsEmpty) {
  NotificationParams params;
  params.add_notification_ids("stored");
  std::string version_one = vocari::WrapScrambledBlob(params.SerializeAsString(), kKey);
  // Only the byte at offset 12 is changed, after wrapping; the reader then reports version 1 and
  // refuses the blob.
  version_one[12] = 1;
  // In "garbled" the key is right but the content does not parse: 0x0a announces a length, and
  // both 0xff bytes say that the length goes on, so it never ends. The truncated header passes its
  // size, 14, because a plain C string would lose the two trailing zero bytes; no failure is
  // logged for it.
  struct Case {
    const char* name;
    std::string file;
    std::string log;
    std::string stdout_text;
  } cases[] = {
      {"valid", vocari::WrapScrambledBlob(params.SerializeAsString(), kKey), "", ""},
      {"garbled", vocari::WrapScrambledBlob("\x0a\xff\xff", kKey),
       "Restore failed: Unable to parse NotificationParams.", ""},
      {"foreign version", version_one, "Restore failed: Unable to parse NotificationParams.",
       "Version 1 not supported.\n"},
      {"truncated header", std::string("JKLMNOPQRSTU\0\0", 14), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module_.reset();
    ASSERT_TRUE(files_->WriteFile(NotificationModule::kStoreKey, c.file));
    base::test::ScopedLogCapture log(false);
    testing::internal::CaptureStdout();
    Build();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdout_text);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log));
    } else {
      EXPECT_FALSE(log.Contains("Restore failed"));
    }
    EXPECT_TRUE(ContextIds().empty());
    // The stored state is left as it was until the first change.
    EXPECT_EQ(files_->ReadFile(NotificationModule::kStoreKey), c.file);
  }
  // No file: the verbose line only.
  module_.reset();
  files_->WriteFile(NotificationModule::kStoreKey, "");
  // The line is logged while the module is being built, so the verbosity has to be raised before
  // Build.
  base::SetVModule("notification_module=1");
  base::test::ScopedLogCapture log(false);
  Build();
  EXPECT_TRUE(log.Contains("Restore failed: File could not be read."));
  base::SetVModule("");
}

TEST_F(NotificationModuleTest, NothingRunsAfterDestruction) {
  Build();
  ASSERT_EQ(Set("a").status, OK);
  module_.reset();
  delegate_.removed.clear();
  // Twenty minutes is past the ten-minute expiry of "a", which is still queued. Its weak pointer
  // is dead by then, so the task does nothing.
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(20));
  EXPECT_TRUE(delegate_.removed.empty());
}

}  // namespace
}  // namespace vocari_client
