#include "contrib/platform/auth/auth_provider_impl.h"

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hash/sha256.h"
#include "base/json/json_writer.h"
#include "base/values.h"
#include "contrib/platform/auth/auth_test_support.h"
#include "contrib/platform/auth/credential_key.h"
#include "contrib/platform/auth/openssl_wrapper.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/net/testing/test_certificate_authority.h"

namespace vocari {
namespace {

using test::Base64UrlDecodeOrEmpty;
using test::MakeEcKeyPem;
using test::Openssl;
using test::ReadWholeFile;
using test::Shell;
using test::SplitJwt;
using test::TempDir;
using test::TestPlatform;
using test::WriteWholeFile;
using ::testing::HasSubstr;
using ::testing::Not;
using vocari_client::net::test::TestCertificate;
using vocari_client::net::test::TestCertificateAuthority;
using vocari_client::net::test::TestKeyType;

constexpr char kKeysFile[] = "vocari/auth_provider_impl/keys";

// What a done callback received, and how often it ran and was freed.
struct Outcome {
  int runs = 0;
  int frees = 0;
  int status = -1;
  std::string jwt;
  std::string key_identifier;
};

AuthProvider::JwtCallback JwtDone(Outcome* outcome) {
  return AuthProvider::JwtCallback(
      outcome,
      [](void* data, int status, const std::string& jwt) {
        auto* o = static_cast<Outcome*>(data);
        ++o->runs;
        o->status = status;
        o->jwt = jwt;
      },
      [](void* data) { ++static_cast<Outcome*>(data)->frees; });
}

AuthProvider::AttestationJwtCallback AttestationDone(Outcome* outcome) {
  return AuthProvider::AttestationJwtCallback(
      outcome,
      [](void* data, int status, const std::string& jwt, const std::string& id) {
        auto* o = static_cast<Outcome*>(data);
        ++o->runs;
        o->status = status;
        o->jwt = jwt;
        o->key_identifier = id;
      },
      [](void* data) { ++static_cast<Outcome*>(data)->frees; });
}

void ExpectRanOnce(const Outcome& o) {
  EXPECT_EQ(o.runs, 1);
  EXPECT_EQ(o.frees, 1);
}

std::string Spaced(const base::Value& value) {
  return base::JSONWriter::WriteWithOptions(value, base::JSONWriter::OPTIONS_SPACED);
}

std::string UrlSafe(const std::string& bytes) {
  std::string out;
  base::Base64UrlEncode(bytes, base::Base64UrlEncodePolicy::OMIT_PADDING, &out);
  return out;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ConfigText(const std::string& client_id, const std::vector<std::string>& chain,
                       const std::string& key_path) {
  std::string list;
  for (const std::string& path : chain) list += (list.empty() ? "" : ", ") + Quoted(path);
  return "{\"platform_config\": {\"client_id\": " + Quoted(client_id) +
         ", \"certificate_chain\": [" + list + "], \"attestation_key_path\": " +
         Quoted(key_path) + "}}";
}

// DER of an ECDSA signature given as R ‖ S.
std::string RsToDer(const std::string& rs) {
  auto integer = [](std::string n) {
    while (n.size() > 1 && n[0] == '\0' && !(n[1] & 0x80)) n.erase(0, 1);
    if (n[0] & 0x80) n.insert(0, 1, '\0');
    return std::string("\x02", 1) + static_cast<char>(n.size()) + n;
  };
  const std::string body = integer(rs.substr(0, rs.size() / 2)) + integer(rs.substr(rs.size() / 2));
  return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

// Material shared by the tests of this binary: a CA with a device certificate
// (the chain, leaf first) and attestation keys on three curves.
struct Material {
  TempDir dir;
  std::unique_ptr<TestCertificateAuthority> ca;
  TestCertificate leaf;
  std::string p256_key_path;
  std::string p224_key_path;
  std::string p384_key_path;
  std::string empty_file_path;
};
Material* g_material = nullptr;

class AuthProviderImplTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_material = new Material();
    std::string error;
    g_material->ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Device CA", &error);
    ASSERT_TRUE(g_material->ca) << error;
    ASSERT_TRUE(g_material->ca->IssueServerCertificate({"device.example"}, TestKeyType::kEcP256,
                                                       &g_material->leaf, &error))
        << error;
    const std::string& dir = g_material->dir.path();
    MakeEcKeyPem(dir, "prime256v1");
    MakeEcKeyPem(dir, "secp224r1");
    MakeEcKeyPem(dir, "secp384r1");
    g_material->p256_key_path = dir + "/prime256v1.pem";
    g_material->p224_key_path = dir + "/secp224r1.pem";
    g_material->p384_key_path = dir + "/secp384r1.pem";
    g_material->empty_file_path = dir + "/empty";
    WriteWholeFile(g_material->empty_file_path, "");
  }
  static void TearDownTestSuite() {
    delete g_material;
    g_material = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(g_material && g_material->ca);
    platform_ = std::make_unique<TestPlatform>(dir_.path() + "/store/");
  }

  std::vector<std::string> ChainPaths() const {
    return {g_material->leaf.certificate_path, g_material->ca->certificate_path()};
  }
  std::unique_ptr<AuthProviderImpl> MakeProvider(const std::string& key_path) {
    return std::make_unique<AuthProviderImpl>(ConfigText("client-1", ChainPaths(), key_path),
                                              platform_.get(), settings_);
  }
  std::string KeysFileContent() { return platform_->files()->ReadSecureFile(kKeysFile); }

  Outcome Attest(AuthProvider* provider, const std::vector<Claim>& claims,
                 const std::string& content = "authorization-code") {
    Outcome outcome;
    provider->CreateCredentialAttestationJwt(content, claims, AttestationDone(&outcome));
    ExpectRanOnce(outcome);
    return outcome;
  }
  Outcome Assert(AuthProvider* provider, const std::string& id, const std::vector<Claim>& claims) {
    Outcome outcome;
    provider->CreateCredentialAssertionJwt(id, claims, JwtDone(&outcome));
    ExpectRanOnce(outcome);
    return outcome;
  }
  Outcome DeviceAttest(AuthProvider* provider, const std::vector<Claim>& claims) {
    Outcome outcome;
    provider->CreateDeviceAttestationJwt(claims, JwtDone(&outcome));
    ExpectRanOnce(outcome);
    return outcome;
  }

  // The public key of |pem| as a PEM file, for openssl to verify with.
  std::string PublicKeyFile(const std::string& pem) {
    const std::string private_path = dir_.path() + "/private.pem";
    const std::string public_path = dir_.path() + "/public.pem";
    WriteWholeFile(private_path, pem);
    Openssl({"pkey", "-in", private_path, "-pubout", "-out", public_path});
    return public_path;
  }
  // openssl's verdict on the signature of |jwt| with the key of |pem|.
  void ExpectOpensslVerifies(const std::string& jwt, const std::string& pem,
                             size_t signature_size) {
    const std::vector<std::string> parts = SplitJwt(jwt);
    ASSERT_EQ(parts.size(), 3u);
    const std::string rs = Base64UrlDecodeOrEmpty(parts[2]);
    ASSERT_EQ(rs.size(), signature_size);
    const std::string data_path = dir_.path() + "/signed";
    const std::string signature_path = dir_.path() + "/signature.der";
    WriteWholeFile(data_path, parts[0] + "." + parts[1]);
    WriteWholeFile(signature_path, RsToDer(rs));
    EXPECT_THAT(Openssl({"dgst", "-sha256", "-verify", PublicKeyFile(pem), "-signature",
                         signature_path, data_path}),
                HasSubstr("Verified OK"));
  }
  std::string OpensslDerOf(const std::string& certificate_path) {
    const std::string der_path = dir_.path() + "/cert.der";
    Openssl({"x509", "-in", certificate_path, "-outform", "DER", "-out", der_path});
    return ReadWholeFile(der_path);
  }

  TempDir dir_;
  std::unique_ptr<TestPlatform> platform_;
  // Values the account service fixes come from the settings, never from here.
  const AuthProviderImpl::Settings settings_{"urn:test:jwt-schema", "test:alg:ES224"};
};

TEST_F(AuthProviderImplTest, ThumbprintIsTheDigestOfTheLeafAsOpensslSeesIt) {
  auto provider = MakeProvider(g_material->p256_key_path);
  const std::string digest_path = dir_.path() + "/digest";
  Shell("openssl x509 -in '" + g_material->leaf.certificate_path +
        "' -outform DER | openssl dgst -sha256 -binary > '" + digest_path + "'");
  const std::string thumbprint = provider->GetLeafCertificateThumbprint();
  EXPECT_EQ(thumbprint.size(), 43u);
  EXPECT_EQ(thumbprint, UrlSafe(ReadWholeFile(digest_path)));
  EXPECT_EQ(provider->GetClientId(), "client-1");
  EXPECT_EQ(provider->GetClientCertificateChain(),
            (std::vector<std::string>{g_material->leaf.certificate_pem,
                                      g_material->ca->certificate_pem()}));
}

// Each kind of JWT takes apart into exactly the texts the spaced writer makes of
// the expected members, and its signature passes openssl's check.
TEST_F(AuthProviderImplTest, JwtsCarryExactlyTheExpectedMembersAndVerify) {
  const struct Case {
    const char* name;
    std::string key_path;
    std::string algorithm;
    size_t signature_size;
  } cases[] = {
      {"P-256 attestation key", g_material->p256_key_path, "ES256", 64},
      {"P-224 attestation key", g_material->p224_key_path, settings_.p224_algorithm, 56},
  };
  const std::string content = "the authorization code";
  const std::vector<Claim> claims = {{"sub", "user-7"}, {"aud", "https://accounts.example/"},
                                     {"jti", "assertion-1"}, {"scope", "device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = MakeProvider(c.key_path);
    const std::string attestation_pem = ReadWholeFile(c.key_path);

    // Credential attestation.
    const Outcome attested = Attest(provider.get(), claims, content);
    ASSERT_EQ(attested.status, AuthProvider::kJwtOk);
    std::vector<std::string> parts = SplitJwt(attested.jwt);
    ASSERT_EQ(parts.size(), 3u);
    base::Value x5c(base::Value::Type::LIST);
    for (const std::string& path : ChainPaths()) {
      x5c.GetList().emplace_back(base::Base64Encode(OpensslDerOf(path)));
    }
    base::Value header(base::Value::Type::DICTIONARY);
    header.SetKey("alg", base::Value(c.algorithm));
    header.SetKey("typ", base::Value("JWT"));
    header.SetKey(settings_.jwt_schema_urn, base::Value("CONNECTED_DEVICE_ATTESTATION"));
    header.SetKey("x5c", std::move(x5c));
    EXPECT_EQ(Base64UrlDecodeOrEmpty(parts[0]), Spaced(header));

    CredentialKeyStore store;
    store.Load(platform_->files());
    const CredentialKey* new_key = store.Find(attested.key_identifier);
    ASSERT_TRUE(new_key);
    base::Value key(base::Value::Type::DICTIONARY);
    key.SetKey("crv", base::Value("P-256"));
    key.SetKey("kty", base::Value("EC"));
    key.SetKey("x", base::Value(new_key->x));
    key.SetKey("y", base::Value(new_key->y));
    base::Value payload(base::Value::Type::DICTIONARY);
    payload.SetKey("aud", base::Value("https://accounts.example/"));
    payload.SetKey("iss", base::Value(provider->GetLeafCertificateThumbprint()));
    payload.SetKey("jti", base::Value(UrlSafe(base::SHA256HashString(content))));
    payload.SetKey("key", std::move(key));
    payload.SetKey("sub", base::Value("user-7"));
    EXPECT_EQ(Base64UrlDecodeOrEmpty(parts[1]), Spaced(payload));
    ExpectOpensslVerifies(attested.jwt, attestation_pem, c.signature_size);

    // Credential assertion with the new key.
    const Outcome asserted = Assert(provider.get(), attested.key_identifier, claims);
    ASSERT_EQ(asserted.status, AuthProvider::kJwtOk);
    parts = SplitJwt(asserted.jwt);
    ASSERT_EQ(parts.size(), 3u);
    base::Value assertion_header(base::Value::Type::DICTIONARY);
    assertion_header.SetKey("alg", base::Value("ES256"));
    assertion_header.SetKey("typ", base::Value("JWT"));
    assertion_header.SetKey(settings_.jwt_schema_urn, base::Value("CONNECTED_DEVICE_ASSERTION"));
    EXPECT_EQ(Base64UrlDecodeOrEmpty(parts[0]), Spaced(assertion_header));
    base::Value assertion_payload(base::Value::Type::DICTIONARY);
    assertion_payload.SetKey("aud", base::Value("https://accounts.example/"));
    assertion_payload.SetKey("iss", base::Value(attested.key_identifier));
    assertion_payload.SetKey("jti", base::Value("assertion-1"));
    assertion_payload.SetKey("sub", base::Value("user-7"));
    EXPECT_EQ(Base64UrlDecodeOrEmpty(parts[1]), Spaced(assertion_payload));
    ExpectOpensslVerifies(asserted.jwt, new_key->private_key_pem, 64);

    // Device attestation: every claim.
    const Outcome device = DeviceAttest(provider.get(), claims);
    ASSERT_EQ(device.status, AuthProvider::kJwtOk);
    parts = SplitJwt(device.jwt);
    ASSERT_EQ(parts.size(), 3u);
    base::Value device_header(base::Value::Type::DICTIONARY);
    device_header.SetKey("alg", base::Value(c.algorithm));
    device_header.SetKey("typ", base::Value("JWT"));
    device_header.SetKey(settings_.jwt_schema_urn, base::Value("CONNECTED_DEVICE_ATTESTATION"));
    EXPECT_EQ(Base64UrlDecodeOrEmpty(parts[0]), Spaced(device_header));
    base::Value device_payload(base::Value::Type::DICTIONARY);
    for (const Claim& claim : claims) device_payload.SetKey(claim.name, base::Value(claim.value));
    EXPECT_EQ(Base64UrlDecodeOrEmpty(parts[1]), Spaced(device_payload));
    ExpectOpensslVerifies(device.jwt, attestation_pem, c.signature_size);
  }
}

TEST_F(AuthProviderImplTest, ClaimsAndKeysDecideWhatSucceeds) {
  // A key the store holds, and one removed again.
  auto provider = MakeProvider(g_material->p256_key_path);
  const Outcome kept = Attest(provider.get(), {{"sub", "s"}, {"aud", "a"}});
  const Outcome removed = Attest(provider.get(), {{"sub", "s"}, {"aud", "a"}});
  ASSERT_EQ(kept.status, AuthProvider::kJwtOk);
  ASSERT_EQ(removed.status, AuthProvider::kJwtOk);
  provider->RemoveCredentialKey(removed.key_identifier);

  enum Operation { kAttestation, kAssertion, kDevice };
  const std::vector<Claim> full = {{"sub", "s"}, {"aud", "a"}, {"jti", "j"}};
  const struct Case {
    const char* name;
    Operation operation;
    std::vector<Claim> claims;
    std::string key_identifier;
    std::string key_path;
    int status;
    std::string logged;
  } cases[] = {
      {"no jti: attestation", kAttestation, {{"sub", "s"}, {"aud", "a"}}, "",
       g_material->p256_key_path, AuthProvider::kJwtOk, ""},
      {"no jti: assertion", kAssertion, {{"sub", "s"}, {"aud", "a"}}, kept.key_identifier,
       g_material->p256_key_path, AuthProvider::kJwtFailed,
       "Invalid claims, no 'sub' or 'aud' or 'jti'\n"},
      {"no sub: attestation", kAttestation, {{"aud", "a"}}, "", g_material->p256_key_path,
       AuthProvider::kJwtFailed, "Invalid claims, no 'sub' or 'aud'\n"},
      {"no aud: attestation", kAttestation, {{"sub", "s"}}, "", g_material->p256_key_path,
       AuthProvider::kJwtFailed, "Invalid claims, no 'sub' or 'aud'\n"},
      {"no aud: assertion", kAssertion, {{"sub", "s"}, {"jti", "j"}}, kept.key_identifier,
       g_material->p256_key_path, AuthProvider::kJwtFailed,
       "Invalid claims, no 'sub' or 'aud' or 'jti'\n"},
      {"removed key", kAssertion, full, removed.key_identifier, g_material->p256_key_path,
       AuthProvider::kJwtFailed, "key_identifier not found: " + removed.key_identifier},
      {"never created key", kAssertion, full, "no-such-key", g_material->p256_key_path,
       AuthProvider::kJwtFailed, "key_identifier not found: no-such-key"},
      {"P-384 attestation key: attestation", kAttestation, full, "", g_material->p384_key_path,
       AuthProvider::kJwtFailed, "Failed to load device_attestation_key.pem: "},
      {"P-384 attestation key: device", kDevice, full, "", g_material->p384_key_path,
       AuthProvider::kJwtFailed, "Failed to load device_attestation_key.pem: "},
      {"P-384 attestation key: assertion", kAssertion, full, kept.key_identifier,
       g_material->p384_key_path, AuthProvider::kJwtOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthProviderImpl subject(ConfigText("client-1", ChainPaths(), c.key_path), platform_.get(),
                             settings_);
    testing::internal::CaptureStderr();
    Outcome outcome;
    switch (c.operation) {
      case kAttestation:
        outcome = Attest(&subject, c.claims);
        break;
      case kAssertion:
        outcome = Assert(&subject, c.key_identifier, c.claims);
        break;
      case kDevice:
        outcome = DeviceAttest(&subject, c.claims);
        break;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == AuthProvider::kJwtFailed) {
      EXPECT_EQ(outcome.jwt, "");
      EXPECT_EQ(outcome.key_identifier, "");
      EXPECT_THAT(log, HasSubstr("ERROR:"));
      EXPECT_THAT(log, HasSubstr(c.logged));
    } else {
      EXPECT_EQ(SplitJwt(outcome.jwt).size(), 3u);
    }
    // Key texts never reach the log.
    EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
    EXPECT_THAT(log, Not(HasSubstr(ReadWholeFile(c.key_path).substr(31, 40))));
  }
}

TEST_F(AuthProviderImplTest, RepeatedSubjectFirstForCredentialsLastForTheDevice) {
  auto provider = MakeProvider(g_material->p256_key_path);
  const std::vector<Claim> claims = {
      {"sub", "first"}, {"aud", "a"}, {"jti", "j"}, {"sub", "last"}};
  auto payload_sub = [](const std::string& jwt) {
    const std::string payload = Base64UrlDecodeOrEmpty(SplitJwt(jwt)[1]);
    const size_t at = payload.find("\"sub\": \"");
    return payload.substr(at + 8, payload.find('"', at + 8) - at - 8);
  };
  const Outcome attested = Attest(provider.get(), claims);
  ASSERT_EQ(attested.status, AuthProvider::kJwtOk);
  EXPECT_EQ(payload_sub(attested.jwt), "first");
  const Outcome asserted = Assert(provider.get(), attested.key_identifier, claims);
  ASSERT_EQ(asserted.status, AuthProvider::kJwtOk);
  EXPECT_EQ(payload_sub(asserted.jwt), "first");
  const Outcome device = DeviceAttest(provider.get(), claims);
  ASSERT_EQ(device.status, AuthProvider::kJwtOk);
  EXPECT_EQ(payload_sub(device.jwt), "last");
}

TEST_F(AuthProviderImplTest, KeysFileKeepsEveryReadableKeyAcrossAnAttestation) {
  std::unique_ptr<CredentialKey> first = CreateCredentialKey();
  std::unique_ptr<CredentialKey> second = CreateCredentialKey();
  ASSERT_TRUE(first && second);
  std::string a, b;
  ASSERT_TRUE(Base64Encode(first->private_key_pem, &a));
  ASSERT_TRUE(Base64Encode(second->private_key_pem, &b));
  ASSERT_TRUE(platform_->files()->WriteSecureFile(kKeysFile, a + "\n\n%%% not base64 %%%\n" + b + "\n"));

  auto provider = MakeProvider(g_material->p256_key_path);
  testing::internal::CaptureStderr();
  const Outcome attested = Attest(provider.get(), {{"sub", "s"}, {"aud", "a"}});
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(attested.status, AuthProvider::kJwtOk);
  EXPECT_THAT(log, HasSubstr("WARNING:credential_key.cc("));
  EXPECT_THAT(log, HasSubstr("Failed to load keys from: vocari/auth_provider_impl/keys"));

  const std::string content = KeysFileContent();
  std::set<std::string> lines;
  for (size_t start = 0; start < content.size();) {
    const size_t end = content.find('\n', start);
    lines.insert(content.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines.count(a));
  EXPECT_TRUE(lines.count(b));
  for (const std::string& id :
       {first->key_identifier, second->key_identifier, attested.key_identifier}) {
    EXPECT_EQ(Assert(provider.get(), id, {{"sub", "s"}, {"aud", "a"}, {"jti", "j"}}).status,
              AuthProvider::kJwtOk);
  }
  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/store/" + kKeysFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Removing every key removes the file; the next load reads an empty store.
  provider->RemoveAllCredentialKeys();
  EXPECT_NE(stat((dir_.path() + "/store/" + kKeysFile).c_str(), &st), 0);
  auto fresh = MakeProvider(g_material->p256_key_path);
  EXPECT_EQ(Assert(fresh.get(), first->key_identifier, {{"sub", "s"}, {"aud", "a"}, {"jti", "j"}})
                .status,
            AuthProvider::kJwtFailed);
}

TEST_F(AuthProviderImplTest, FailedConstructionChecksAreLoggedAndConstructionGoesOn) {
  const std::string leaf = g_material->leaf.certificate_path;
  const std::string ca = g_material->ca->certificate_path();
  const std::string key = g_material->p256_key_path;
  const std::string empty = g_material->empty_file_path;
  const struct Case {
    const char* name;
    std::string config;
    const char* logged;
    std::string client_id;
    size_t chain_size;
  } cases[] = {
      {"empty client id", ConfigText("", {leaf, ca}, key), "Failed: !client_id_.empty() ", "", 2},
      {"one-certificate chain", ConfigText("c", {leaf}, key),
       "Failed: certificate_chain.size() >= 2 ", "c", 1},
      {"empty certificate file", ConfigText("c", {leaf, empty}, key),
       "Failed: !certificate_data.empty() ", "c", 1},
      {"empty key file", ConfigText("c", {leaf, ca}, empty), "Failed: !attestation_key_.empty() ",
       "c", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    AuthProviderImpl provider(c.config, platform_.get(), settings_);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::StartsWith("[ERROR:auth_provider_impl.cc("));
    EXPECT_THAT(log, HasSubstr(std::string(")] ") + c.logged + "\n"));
    // Exactly the one failed check.
    EXPECT_EQ(log.find("Failed: "), log.rfind("Failed: "));
    EXPECT_EQ(provider.GetClientId(), c.client_id);
    EXPECT_EQ(provider.GetClientCertificateChain().size(), c.chain_size);
  }
}

TEST_F(AuthProviderImplTest, EmptyConfigurationGivesAnUnconfiguredProvider) {
  // A key that the keys file already holds.
  std::unique_ptr<CredentialKey> stored = CreateCredentialKey();
  ASSERT_TRUE(stored);
  const std::string stored_id = stored->key_identifier;
  {
    CredentialKeyStore store;
    store.Add(std::move(stored));
    store.Save(platform_->files());
  }

  testing::internal::CaptureStderr();
  AuthProviderImpl provider("", platform_.get(), settings_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // No checks are made.
  EXPECT_EQ(provider.GetClientId(), "");
  EXPECT_TRUE(provider.GetClientCertificateChain().empty());

  testing::internal::CaptureStderr();
  EXPECT_EQ(provider.GetLeafCertificateThumbprint(), "");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("GetClientCertificateChain() does not contain any certificate"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(Attest(&provider, {{"sub", "s"}, {"aud", "a"}}).status, AuthProvider::kJwtFailed);
  EXPECT_EQ(DeviceAttest(&provider, {{"sub", "s"}}).status, AuthProvider::kJwtFailed);
  const std::vector<Claim> full = {{"sub", "s"}, {"aud", "a"}, {"jti", "j"}};
  EXPECT_EQ(Assert(&provider, stored_id, full).status, AuthProvider::kJwtOk);
  EXPECT_EQ(Assert(&provider, "unknown", full).status, AuthProvider::kJwtFailed);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Failed to load device_attestation_key.pem: "));
}

}  // namespace
}  // namespace vocari
