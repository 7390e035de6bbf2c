/*
 * Runs RelayonStore against an in-memory storage and checks both what the store reports and the
 * bytes it leaves behind. Content goes from the store through its saves into the MemoryPushStorage
 * map, where Stored() parses it or a second store loads it. Each test declares the storage before
 * the store, because the store borrows it and still writes to it while being destroyed. Captured
 * log text tells the failure paths apart.
 */
#include "internal/relayon/relayon_store.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "internal/relayon/relayon_store.pb.h"
#include "internal/relayon/testing/fake_push_http_client.h"

namespace vocari_client {
namespace relayon {
namespace {

using test::MemoryPushStorage;

constexpr char kKey[] = "vocari/relayon_store";

// Takes a mutable reference because indexing the map inserts a missing key. A parse failure is
// recorded without stopping the test, and the message is returned anyway.
relayon_proto::ClientStore Stored(MemoryPushStorage& storage) {
  relayon_proto::ClientStore store;
  EXPECT_TRUE(store.ParseFromString(storage.values()[kKey]));
  return store;
}

TEST(RelayonStoreTest, EmptyStoreStillWritesZeroCredentials) {
  MemoryPushStorage storage;
  base::test::ScopedLogCapture log(false);
  { RelayonStore store(kKey, &storage); }
  EXPECT_TRUE(log.Contains(std::string("Unable to read from ") + kKey));
  EXPECT_TRUE(log.Contains("RelayonStore initially empty"));
  // The store lived only inside the inner braces, so its destructor has already saved when the
  // bytes are read here.
  const relayon_proto::ClientStore stored = Stored(storage);
  ASSERT_TRUE(stored.has_checkin_info());
  EXPECT_EQ(stored.checkin_info().talora_id(), 0u);
  EXPECT_EQ(stored.checkin_info().security_token(), 0u);
  EXPECT_EQ(stored.registration_size(), 0);
}

TEST(RelayonStoreTest, ChangesSurviveAReload) {
  MemoryPushStorage storage;
  {
    RelayonStore store(kKey, &storage);
    EXPECT_TRUE(store.SetCheckinInfo(11, 22));
    EXPECT_TRUE(store.AddRegistration("app", "sender", "token"));
    EXPECT_FALSE(store.AddRegistration("app", "sender", "token"));
    EXPECT_TRUE(store.AddRegistration("gone", "s", "t"));
    EXPECT_TRUE(store.RemoveRegistration("gone"));
    EXPECT_FALSE(store.RemoveRegistration("gone"));
  }
  // The first store is destroyed by now, so these values can come only from what it wrote to the
  // storage.
  RelayonStore store(kKey, &storage);
  EXPECT_EQ(store.GetTaloraId(), 11u);
  EXPECT_EQ(store.GetSecurityToken(), 22u);
  EXPECT_EQ(store.GetToken("app"), "token");
  EXPECT_EQ(store.GetSenderId("app"), "sender");
  EXPECT_EQ(store.GetToken("gone"), "");
  EXPECT_EQ(store.GetSenderId("unknown"), "");
}

TEST(RelayonStoreTest, StoredContentCases) {
  auto registration = [](const std::string& app, const std::string* token,
                         const std::string& sender) {
    relayon_proto::RegistrationInfo info;
    info.set_app_id(app);
    if (token)
      info.set_token(*token);
    if (!sender.empty())
      info.set_sender_id(sender);
    return info;
  };
  const std::string first = "first";
  const std::string second = "second";

  relayon_proto::ClientStore duplicate;
  *duplicate.add_registration() = registration("app", &first, "s1");
  *duplicate.add_registration() = registration("app", &second, "s2");
  *duplicate.add_registration() = registration("other", &second, "");
  duplicate.mutable_checkin_info()->set_talora_id(5);
  duplicate.mutable_checkin_info()->set_security_token(6);

  // One entry without its token discards the good ones too: the login id 5 reads back as 0 and the
  // token of "app" as empty. Such bytes have to come from SerializePartialAsString, which skips
  // the check for required fields.
  relayon_proto::ClientStore incomplete = duplicate;
  *incomplete.add_registration() = registration("no-token", nullptr, "s");

  struct Case {
    const char* what;
    std::string bytes;
    bool loads;
    uint64_t talora_id;
    std::string app_token;
  } cases[] = {
      {"first entry of an app id wins", duplicate.SerializeAsString(), true, 5, "first"},
      {"registration without token wipes all", incomplete.SerializePartialAsString(), false, 0,
       ""},
      {"garbage", "\xFF\xFF\xFF garbage", false, 0, ""},
      {"truncated", duplicate.SerializeAsString().substr(0, 10), false, 0, ""},
      {"length past the end", "\x12\xFF\xFF\xFF\xFF\x07", false, 0, ""},
  };
  for (const Case& c : cases) {
    MemoryPushStorage storage;
    storage.values()[kKey] = c.bytes;
    base::test::ScopedLogCapture log(false);
    RelayonStore store(kKey, &storage);
    EXPECT_EQ(log.Contains("Unable to parse stored data"), !c.loads) << c.what;
    EXPECT_EQ(store.GetTaloraId(), c.talora_id) << c.what;
    EXPECT_EQ(store.GetToken("app"), c.app_token) << c.what;
    if (!c.loads) {
      EXPECT_TRUE(log.Contains("Clean up relayon store"));
      // Checked while the store is still alive, since its destructor saves again. The fake deletes
      // by writing an empty value, hence the comparison with an empty string.
      EXPECT_EQ(storage.values()[kKey], "") << c.what;
      EXPECT_EQ(store.GetToken("no-token"), "");
    } else {
      EXPECT_EQ(store.GetSenderId("other"), "");
      EXPECT_EQ(store.GetToken("other"), "second");
      // Three entries were stored, two of them for "app"; the second of those is dropped on load,
      // so this save writes two.
      store.Save();
      EXPECT_EQ(Stored(storage).registration_size(), 2) << c.what;
    }
  }
}

TEST(RelayonStoreTest, FailedWriteKeepsMemory) {
  MemoryPushStorage storage;
  RelayonStore store(kKey, &storage);
  // Refusal starts after construction, so both changes below reach memory but not the map.
  storage.set_refuse_writes(true);
  base::test::ScopedLogCapture log(false);
  EXPECT_FALSE(store.SetCheckinInfo(1, 2));
  EXPECT_FALSE(store.AddRegistration("app", "s", "t"));
  EXPECT_TRUE(log.Contains(std::string("Unable to write to ") + kKey));
  EXPECT_EQ(store.GetTaloraId(), 1u);
  EXPECT_EQ(store.GetToken("app"), "t");
  storage.set_refuse_writes(false);
  // One save is enough for both refused changes, because it writes the whole content.
  EXPECT_TRUE(store.Save());
  EXPECT_EQ(Stored(storage).checkin_info().talora_id(), 1u);
  EXPECT_EQ(Stored(storage).registration(0).token(), "t");
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
