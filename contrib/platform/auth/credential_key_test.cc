#include "contrib/platform/auth/credential_key.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hash/sha256.h"
#include "contrib/platform/auth/auth_test_support.h"
#include "contrib/platform/auth/openssl_wrapper.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

using test::Base64UrlDecodeOrEmpty;
using test::MakeEcKeyPem;
using test::Openssl;
using test::ReadWholeFile;
using test::TempDir;
using test::TestPlatform;
using test::WriteWholeFile;
using ::testing::HasSubstr;

std::string UrlSafe(const std::string& bytes) {
  std::string out;
  EXPECT_TRUE(UrlSafeBase64Encode(bytes, &out));
  return out;
}

std::set<std::string> Lines(const std::string& content) {
  std::set<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.insert(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The public point openssl prints for the key in |pem_path|: 04 ‖ X ‖ Y.
std::string PublicPointFromOpenssl(const std::string& pem_path) {
  const std::string text = Openssl({"pkey", "-in", pem_path, "-text_pub", "-noout"});
  const size_t pub = text.find("pub:\n");
  EXPECT_NE(pub, std::string::npos) << text;
  if (pub == std::string::npos) return std::string();
  std::string hex;
  for (size_t i = pub + 5; i < text.size() && (text[i] == ' ' || text[i] == ':' ||
                                               text[i] == '\n' || isxdigit(text[i]));
       ++i) {
    if (isxdigit(static_cast<unsigned char>(text[i]))) hex += text[i];
  }
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

class CredentialKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    platform_ = std::make_unique<TestPlatform>(dir_.path() + "/store/");
  }
  FileProvider* files() { return platform_->GetFileProvider(); }
  std::string keys_path() const {
    return dir_.path() + "/store/" + CredentialKeyStore::kKeysFile;
  }
  std::string KeysFileLine(const std::string& pem) {
    std::string line;
    EXPECT_TRUE(Base64Encode(pem, &line));
    return line;
  }

  TempDir dir_;
  std::unique_ptr<TestPlatform> platform_;
};

TEST_F(CredentialKeyTest, CreatedKeysReloadFromTheKeysFile) {
  CredentialKeyStore store;
  store.Load(files());
  EXPECT_EQ(store.size(), 0u);
  std::vector<std::unique_ptr<CredentialKey>> made;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<CredentialKey> key = CreateCredentialKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->curve, kCurveP256);
    EXPECT_EQ(key->key_identifier.size(), 43u);
    EXPECT_THAT(key->private_key_pem, HasSubstr("-----BEGIN PRIVATE KEY-----"));
    made.push_back(ReadCredentialKey(key->private_key_pem));
    ASSERT_TRUE(made.back());
    ASSERT_TRUE(store.Add(std::move(key)));
  }
  store.Save(files());
  struct stat st;
  ASSERT_EQ(stat(keys_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first_save = files()->ReadSecureFile(CredentialKeyStore::kKeysFile);
  EXPECT_EQ(Lines(first_save).size(), 3u);
  EXPECT_EQ(first_save.back(), '\n');

  CredentialKeyStore reloaded;
  reloaded.Load(files());
  ASSERT_EQ(reloaded.size(), 3u);
  for (const auto& key : made) {
    const CredentialKey* back = reloaded.Find(key->key_identifier);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->x, key->x);
    EXPECT_EQ(back->y, key->y);
    EXPECT_EQ(back->private_key_pem, key->private_key_pem);
  }
  reloaded.Save(files());
  EXPECT_EQ(Lines(files()->ReadSecureFile(CredentialKeyStore::kKeysFile)), Lines(first_save));

  // An empty store removes the file; reading it back gives an empty store.
  reloaded.Clear();
  reloaded.Save(files());
  EXPECT_NE(stat(keys_path().c_str(), &st), 0);
  CredentialKeyStore empty;
  empty.Load(files());
  EXPECT_TRUE(empty.loaded());
  EXPECT_EQ(empty.size(), 0u);
}

// The identifier and the coordinates agree with what openssl says of the same key.
TEST_F(CredentialKeyTest, IdentifierAndCoordinatesMatchOpenssl) {
  std::unique_ptr<CredentialKey> created = CreateCredentialKey();
  ASSERT_TRUE(created);
  const struct Case {
    const char* name;
    std::string pem;
    int curve;
    size_t coordinate_size;
  } cases[] = {
      {"created P-256", created->private_key_pem, kCurveP256, 32},
      {"openssl P-256 (SEC1)", MakeEcKeyPem(dir_.path(), "prime256v1"), kCurveP256, 32},
      {"openssl P-224 (SEC1)", MakeEcKeyPem(dir_.path(), "secp224r1"), kCurveP224, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CredentialKey> key = ReadCredentialKey(c.pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->curve, c.curve);
    const std::string pem_path = dir_.path() + "/key.pem";
    const std::string der_path = dir_.path() + "/pub.der";
    WriteWholeFile(pem_path, c.pem);
    Openssl({"pkey", "-in", pem_path, "-pubout", "-outform", "DER", "-out", der_path});
    EXPECT_EQ(key->key_identifier, UrlSafe(base::SHA256HashString(ReadWholeFile(der_path))));
    const std::string point = PublicPointFromOpenssl(pem_path);
    ASSERT_EQ(point.size(), 1 + 2 * c.coordinate_size);
    EXPECT_EQ(key->x, UrlSafe(point.substr(1, c.coordinate_size)));
    EXPECT_EQ(key->y, UrlSafe(point.substr(1 + c.coordinate_size)));
  }
}

TEST_F(CredentialKeyTest, ShortXCoordinateKeepsItsFullSize) {
  // One key in 256 has an X below 2^248; the loop's bound makes a miss
  // practically impossible.
  for (int i = 0; i < 20000; ++i) {
    std::unique_ptr<CredentialKey> key = CreateCredentialKey();
    ASSERT_TRUE(key);
    const std::string x = Base64UrlDecodeOrEmpty(key->x);
    if (x.size() == 32 && x[0] == '\0') {
      EXPECT_EQ(key->x.size(), 43u);
      EXPECT_EQ(key->y.size(), 43u);
      return;
    }
  }
  FAIL() << "no key with a short X coordinate";
}

TEST(OpensslWrapperTest, Base64Codecs) {
  const struct Case {
    const char* name;
    bool (*codec)(const std::string&, std::string*);
    std::string input;
    bool ok;
    std::string output;
    const char* logged;
  } cases[] = {
      {"encode abc", &Base64Encode, "abc", true, "YWJj", nullptr},
      {"encode with padding", &Base64Encode, "ab", true, "YWI=", nullptr},
      {"url-safe FB FF", &UrlSafeBase64Encode, "\xFB\xFF", true, "-_8", nullptr},
      {"encode empty", &Base64Encode, "", false, "", "Base64Encode() with length = 0"},
      {"url-safe empty", &UrlSafeBase64Encode, "", false, "", "Base64Encode() with length = 0"},
      {"decode", &Base64Decode, "YWJj", true, "abc", nullptr},
      {"decode padded", &Base64Decode, "YQ==", true, "a", nullptr},
      {"decode empty", &Base64Decode, "", false, "", "Base64Decode() with length = 0"},
      {"decode truncated", &Base64Decode, "YWJ", false, "",
       "EVP_DecodeBase64() failed with length = 3"},
      {"decode short padding", &Base64Decode, "YQ=", false, "",
       "EVP_DecodeBase64() failed with length = 3"},
      {"decode white space", &Base64Decode, "YW Jj", false, "",
       "EVP_DecodeBase64() failed with length = 5"},
      {"decode stray character", &Base64Decode, "YW*j", false, "",
       "EVP_DecodeBase64() failed with length = 4"},
      {"decode url alphabet", &Base64Decode, "-_8=", false, "",
       "EVP_DecodeBase64() failed with length = 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    std::string output = "stale";
    EXPECT_EQ(c.codec(c.input, &output), c.ok);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, c.output);
    if (c.logged) {
      EXPECT_THAT(log, HasSubstr("[ERROR:openssl_wrapper.cc("));
      EXPECT_THAT(log, HasSubstr(c.logged));
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(CredentialKeyTest, KeysFileLinesThatFailAreSkippedAlone) {
  std::unique_ptr<CredentialKey> first = CreateCredentialKey();
  std::unique_ptr<CredentialKey> second = CreateCredentialKey();
  ASSERT_TRUE(first && second);
  const std::string a = KeysFileLine(first->private_key_pem);
  const std::string b = KeysFileLine(second->private_key_pem);
  const std::string p384 = KeysFileLine(MakeEcKeyPem(dir_.path(), "secp384r1"));
  const struct Case {
    const char* name;
    std::string content;
    std::vector<const char*> logged;
  } cases[] = {
      {"a P-384 key", a + "\n" + p384 + "\n" + b + "\n",
       {"Private key is not P256 or P224: 715", "Invalid CredentialKey: "}},
      {"an empty and a non-base64 line", a + "\n\n!!not base64!!\n" + b + "\n",
       {"Failed to restore credential keys.",
        "Failed to load keys from: vocari/auth_provider_impl/keys"}},
      {"base64 of no key", a + "\n" + KeysFileLine("not a key") + "\n" + b + "\n",
       {"Invalid CredentialKey: "}},
      {"no final line feed", a + "\n" + b, {}},
      {"the same key twice", a + "\n" + b + "\n" + a + "\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files()->WriteSecureFile(CredentialKeyStore::kKeysFile, c.content));
    testing::internal::CaptureStderr();
    CredentialKeyStore store;
    store.Load(files());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store.loaded());
    EXPECT_EQ(store.size(), 2u);
    EXPECT_TRUE(store.Find(first->key_identifier));
    EXPECT_TRUE(store.Find(second->key_identifier));
    for (const char* line : c.logged) EXPECT_THAT(log, HasSubstr(line));
    if (c.logged.empty()) {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("WARNING")));
    }
    // No key material reaches the log.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("PRIVATE KEY")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(a.substr(0, 40))));
    // A save keeps the good keys and drops only what could not be read.
    store.Save(files());
    EXPECT_EQ(Lines(files()->ReadSecureFile(CredentialKeyStore::kKeysFile)),
              (std::set<std::string>{a, b}));
  }
}

}  // namespace
}  // namespace vocari
