#include "shared/utils/scrambled_blob/scrambled_blob.h"

#include <cstdint>
#include <string>

#include "contrib/platform/file_provider.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

const std::string kHeader("JKLMNOPQRSTU\0\0\0\0\0\0\0\0", 20);

std::string Bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

// A root's file provider; only its address matters here.
class NoFiles : public FileProvider {
 public:
  std::string ReadFile(const std::string&) override { return std::string(); }
  bool WriteFile(const std::string&, const std::string&) override { return false; }
  std::string ReadSecureFile(const std::string&) override { return std::string(); }
  bool WriteSecureFile(const std::string&, const std::string&) override { return false; }
  bool GetResource(int, std::string*) override { return false; }
  void DeleteAllData() override {}
};

TEST(ScrambledBlobTest, RoundTripsForEveryKeyLengthAndPayloadSize) {
  for (size_t key_size : {1u, 7u, 160u}) {
    const std::string key = Bytes(key_size, static_cast<uint32_t>(key_size));
    for (size_t size = 1; size <= 1000; ++size) {
      const std::string payload = Bytes(size, static_cast<uint32_t>(size));
      const std::string blob = WrapScrambledBlob(payload, key);
      ASSERT_EQ(blob.size(), size + 20);
      ASSERT_EQ(blob.substr(0, 20), kHeader);
      ASSERT_EQ(UnwrapScrambledBlob(blob, key), payload) << key_size << " " << size;
    }
  }
}

TEST(ScrambledBlobTest, ExactBytes) {
  const std::string blob = WrapScrambledBlob("hello", "abc");
  std::string scrambled;
  scrambled += static_cast<char>('h' ^ 'a');
  scrambled += static_cast<char>('e' ^ 'b');
  scrambled += static_cast<char>('l' ^ 'c');
  scrambled += static_cast<char>('l' ^ 'a');
  scrambled += static_cast<char>('o' ^ 'b');
  EXPECT_EQ(blob, kHeader + scrambled);
  EXPECT_EQ(blob.substr(0, 12), "JKLMNOPQRSTU");
}

TEST(ScrambledBlobTest, PlainAndShortBlobs) {
  struct Case {
    std::string blob;
    std::string payload;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {"JKLMNOPQRST", "JKLMNOPQRST"},  // Eleven bytes of the signature.
      {"JKLMNOPQRSTV and more than twenty bytes", "JKLMNOPQRSTV and more than twenty bytes"},
      {"\x08\x01\x12\x03" "abc", "\x08\x01\x12\x03" "abc"},
      // The signature without a whole header reads as the empty message.
      {"JKLMNOPQRSTU", ""},
      {std::string("JKLMNOPQRSTU\0\0\0", 15), ""},
      {std::string("JKLMNOPQRSTU\0\0\0\0\0\0\0", 19), ""},
      // A whole header and nothing after it.
      {kHeader, ""},
  };
  for (const Case& c : cases) {
    // An empty key: none of these needs one.
    EXPECT_EQ(UnwrapScrambledBlob(c.blob, ""), c.payload) << c.blob;
    EXPECT_EQ(UnwrapScrambledBlob(c.blob), c.payload) << c.blob;
  }
  EXPECT_EQ(WrapScrambledBlob("", "key"), "");
  EXPECT_EQ(WrapScrambledBlob(""), "");
}

TEST(ScrambledBlobTest, SignedBlobsShorterThanTheHeader) {
  // Each size in its own allocation, so an out-of-bounds read shows under ASan.
  for (size_t size = 12; size < 20; ++size) {
    auto* blob = new std::string(std::string("JKLMNOPQRSTU\x01\0\0\0\x05\x06\x07", size));
    EXPECT_EQ(UnwrapScrambledBlob(*blob, "k"), "") << size;
    delete blob;
  }
}

TEST(ScrambledBlobTest, UnknownVersionKeepsThePayloadScrambled) {
  const std::string key = "xyz";
  std::string blob = WrapScrambledBlob("payload", key);
  const std::string scrambled = blob.substr(20);
  blob[12] = 1;
  // The reserved bytes do not matter.
  blob[16] = '\x7f';
  blob[19] = '\xff';
  testing::internal::CaptureStdout();
  const std::string out = UnwrapScrambledBlob(blob, key);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Version 1 not supported.\n");
  EXPECT_EQ(out, scrambled);

  // A negative version prints as such; version 0 with odd reserved bytes unwraps.
  blob[12] = '\xff';
  blob[13] = '\xff';
  blob[14] = '\xff';
  blob[15] = '\xff';
  testing::internal::CaptureStdout();
  EXPECT_EQ(UnwrapScrambledBlob(blob, key), scrambled);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Version -1 not supported.\n");
  blob[12] = blob[13] = blob[14] = blob[15] = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(UnwrapScrambledBlob(blob, key), "payload");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ScrambledBlobDeathTest, KeyIsNeededToScramble) {
  // Each child re-runs the binary, so the process-wide key is unset there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(WrapScrambledBlob("x", ""), "non-empty key");
  EXPECT_DEATH(UnwrapScrambledBlob(kHeader + "x", ""), "non-empty key");
  EXPECT_DEATH(WrapScrambledBlob("x"), "key is not set");
  EXPECT_DEATH(UnwrapScrambledBlob(kHeader + "x"), "non-empty key");
  EXPECT_DEATH(ScrambledBlobKey::Set(""), "must not be empty");
  NoFiles files;
  EXPECT_DEATH(WrapScrambledBlob("x", &files), "non-empty key");
  EXPECT_DEATH(ScopedScrambledBlobKey(&files, ""), "must not be empty");
  EXPECT_DEATH(ScopedScrambledBlobKey(nullptr, "k"), "bound to a file provider");
  EXPECT_DEATH(
      {
        ScopedScrambledBlobKey first(&files, "first");
        ScopedScrambledBlobKey second(&files, "second");
      },
      "one scrambled-blob key at a time");
}

TEST(ScrambledBlobDeathTest, ProcessWideKeyIsSetOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScrambledBlobKey::Set("first");
        ScrambledBlobKey::Set("second");
      },
      "set once");
}

// Sets the process-wide key of this test binary; the death tests above run in
// children of their own.
TEST(ScrambledBlobTest, ProcessWideKeyMatchesTheKeyedForms) {
  if (!ScrambledBlobKey::IsSet())
    ScrambledBlobKey::Set("process key");
  const std::string& key = ScrambledBlobKey::Get();
  EXPECT_EQ(key, "process key");
  const std::string payload = Bytes(300, 7);
  const std::string blob = WrapScrambledBlob(payload);
  EXPECT_EQ(blob, WrapScrambledBlob(payload, key));
  EXPECT_EQ(UnwrapScrambledBlob(blob), payload);
  EXPECT_NE(UnwrapScrambledBlob(blob, "another key"), payload);
}

// Two roots, each with its key bound to its file provider, beside a provider with
// none: each scrambles with its own, the unbound one with the process-wide key.
TEST(ScrambledBlobTest, KeyBoundToAFileProviderServesItsStoresWhileItLives) {
  if (!ScrambledBlobKey::IsSet())
    ScrambledBlobKey::Set("process key");
  NoFiles root_a, root_b, unbound;
  const std::string payload = Bytes(100, 3);
  const auto uses = [&payload](const FileProvider* files, const std::string& key) {
    return WrapScrambledBlob(payload, files) == WrapScrambledBlob(payload, key) &&
           UnwrapScrambledBlob(WrapScrambledBlob(payload, key), files) == payload;
  };
  {
    ScopedScrambledBlobKey bind_a(&root_a, "key of root a");
    ScopedScrambledBlobKey bind_b(&root_b, "key of root b");
    EXPECT_TRUE(uses(&root_a, "key of root a"));
    EXPECT_TRUE(uses(&root_b, "key of root b"));
    EXPECT_TRUE(uses(&unbound, "process key"));
  }
  // Unbound when the binding goes; the provider may be bound again.
  EXPECT_TRUE(uses(&root_a, "process key"));
  ScopedScrambledBlobKey again(&root_a, "another key of root a");
  EXPECT_TRUE(uses(&root_a, "another key of root a"));
  // Plain blobs need no key.
  EXPECT_EQ(UnwrapScrambledBlob("plain", &root_b), "plain");
}

}  // namespace
}  // namespace vocari
