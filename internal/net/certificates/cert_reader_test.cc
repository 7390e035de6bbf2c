/*
 * Checks the trusted roots at three levels: the bundles compiled into the library, the reader and
 * shared store that load them, and the build-time generator, run as a separate program. The count
 * written by the generator is the yardstick for the built-in bundle. Most other inputs are cut
 * from that bundle, so no certificate files are needed. The override is process-wide state; the
 * first fixture clears it after each test, and the tests set it before creating the reader or
 * store that should see it.
 */
#include "internal/net/certificates/cert_reader.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "internal/net/certificates/root_certificate_count.h"

namespace vocari_client {
namespace net {
namespace {

constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
// Includes the newline, so a cut behind this marker ends on a whole line. sizeof also counts the
// terminating zero, hence the "- 1" where the length is needed.
constexpr char kEnd[] = "-----END CERTIFICATE-----\n";

// Counts matches that do not overlap, since each search resumes behind the previous match.
// |needle| must not be empty: the search would then stay in place forever.
int CountOccurrences(std::string_view text, std::string_view needle) {
  int count = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// The first |n| certificates of the built-in bundle, as PEM text.
std::string FirstCertificates(int n) {
  std::string_view pem = GetRootCertificatesPem();
  std::string out;
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    const size_t begin = pem.find(kBegin, pos);
    const size_t end = pem.find(kEnd, begin);
    // A bundle with fewer than |n| certificates gives what it has, without an error.
    if (begin == std::string_view::npos || end == std::string_view::npos) break;
    pos = end + sizeof(kEnd) - 1;
    // Copies from the begin line to the end line, so the subject lines between certificates are
    // left out.
    out.append(pem.substr(begin, pos - begin));
  }
  return out;
}

// Asks the store itself, which shows what really arrived there and not what the reader claims to
// have added. The object list belongs to the store and is not freed.
size_t StoreSize(SSL_CTX* ctx) {
  return static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))));
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ScopedCtx = std::unique_ptr<SSL_CTX, CtxDeleter>;

class CertReaderTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so an override cannot leak into the next test.
  ~CertReaderTest() override { CertReader::ClearRootCertificatesForTesting(); }
};

TEST_F(CertReaderTest, BuiltInBundleHoldsEveryGeneratedCertificate) {
  ASSERT_GT(kGeneratedRootCertificateCount, 0);
  std::string_view pem = GetRootCertificatesPem();
  EXPECT_EQ(CountOccurrences(pem, kBegin), kGeneratedRootCertificateCount);

  // Every certificate is preceded by the line naming its subject.
  EXPECT_EQ(CountOccurrences(pem, "# Subject: "), kGeneratedRootCertificateCount);
  // Each subject line but the first directly follows the end line of the certificate before it.
  // For n certificates that makes n - 1 matches, and the 1 added stands for the first.
  EXPECT_EQ(CountOccurrences(pem, std::string(kEnd) + "# Subject: ") + 1,
            kGeneratedRootCertificateCount);
  // The first subject line starts right after the line that states the number of certificates.
  EXPECT_EQ(pem.find("# Subject: "), pem.find('\n', pem.find("# Certificates: ")) + 1);

  base::test::ScopedLogCapture capture;
  CertReader reader;
  EXPECT_EQ(reader.certificate_count(), static_cast<size_t>(kGeneratedRootCertificateCount));

  ScopedCtx ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(reader.AddRootCertificates(ctx.get()));
  // Equality with the full count shows that no certificate was refused or merged with another as a
  // duplicate.
  EXPECT_EQ(StoreSize(ctx.get()), static_cast<size_t>(kGeneratedRootCertificateCount));
  EXPECT_TRUE(capture.MessagesAt(base::LOG_ERROR).empty());

  // The gRPC bundle comes from the same source and parses the same way.
  EXPECT_EQ(CountOccurrences(GetGrpcRootCertificatesPem(), kBegin),
            kGeneratedRootCertificateCount);
}

TEST_F(CertReaderTest, BundlesWithoutCertificatesLoadNothing) {
  const std::string one = FirstCertificates(1);
  ASSERT_FALSE(one.empty());
  // Each text lacks a complete, decodable certificate. In "no end line" the cut removes
  // sizeof(kEnd) - 1 characters, which is exactly the end marker with its newline, and leaves the
  // body whole.
  const struct Case {
    const char* name;
    std::string pem;
  } cases[] = {
      {"empty", ""},
      {"text only", "# no certificates here\nhello\n"},
      {"truncated", one.substr(0, one.size() / 2)},
      {"no end line", one.substr(0, one.size() - sizeof(kEnd) + 1)},
      {"corrupt body", std::string(kBegin) + "\n!!!!not base64!!!!\n" + kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The override must be in place before the reader is created, because the text is read in the
    // constructor and not again.
    CertReader::SetRootCertificatesForTesting(c.pem);
    base::test::ScopedLogCapture capture;
    CertReader reader;
    EXPECT_EQ(reader.certificate_count(), 0u);
    // This message comes from the constructor; the second one, counted below, comes from the
    // attempt to fill the context.
    EXPECT_EQ(capture.CountContaining("Could not load any root certificates"), 1);

    ScopedCtx ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(reader.AddRootCertificates(ctx.get()));
    EXPECT_EQ(capture.CountContaining("Could not load any root certificates"), 2);
    EXPECT_EQ(StoreSize(ctx.get()), 0u);
  }
}

TEST_F(CertReaderTest, SeamReplacesTheBundleUntilCleared) {
  // The comment line in front shows that the parser skips foreign text. The gRPC view below must
  // return the same text unparsed, comment included.
  CertReader::SetRootCertificatesForTesting("# two roots\n" + FirstCertificates(2));
  {
    CertReader reader;
    EXPECT_EQ(reader.certificate_count(), 2u);
    ScopedCtx ctx(SSL_CTX_new(TLS_client_method()));
    EXPECT_TRUE(reader.AddRootCertificates(ctx.get()));
    EXPECT_EQ(StoreSize(ctx.get()), 2u);
  }
  // The gRPC channel's view of the trust follows the same seam.
  EXPECT_EQ(GetTrustedGrpcRootCertificatesPem(), "# two roots\n" + FirstCertificates(2));
  CertReader::ClearRootCertificatesForTesting();
  // A new reader is needed to see the change, since an existing one keeps the certificates it has
  // parsed.
  CertReader reader;
  EXPECT_EQ(reader.certificate_count(), static_cast<size_t>(kGeneratedRootCertificateCount));
  EXPECT_EQ(GetTrustedGrpcRootCertificatesPem(), std::string(GetGrpcRootCertificatesPem()));
}

size_t SharedStoreSize(X509_STORE* store) {
  return static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

TEST_F(CertReaderTest, SharedStoreIsBuiltOnceAndFollowsTheSeam) {
  // Clearing drops any store an earlier test left, so the next user builds one.
  CertReader::ClearRootCertificatesForTesting();
  // The build count runs for the whole process and may already be raised by other tests, so the
  // checks below use the difference from this value.
  const size_t builds = SharedRootStoreBuildCountForTesting();
  X509_STORE* first = AcquireSharedRootStore();
  ASSERT_TRUE(first);
  EXPECT_EQ(SharedStoreSize(first), static_cast<size_t>(kGeneratedRootCertificateCount));
  for (int i = 0; i < 20; ++i) {
    X509_STORE* again = AcquireSharedRootStore();
    EXPECT_EQ(again, first);
    // Contexts take their own reference and keep the store after ours goes.
    ScopedCtx ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set1_cert_store(ctx.get(), again);
    // Each acquired reference is released in the round that took it. The context's own reference
    // keeps the store reachable for the next check.
    X509_STORE_free(again);
    EXPECT_EQ(SSL_CTX_get_cert_store(ctx.get()), first);
  }
  // 21 acquisitions led to a single build; the other 20 were given the existing store.
  EXPECT_EQ(SharedRootStoreBuildCountForTesting(), builds + 1);

  // The seam replaces the store while set; a store still referenced stays valid.
  CertReader::SetRootCertificatesForTesting(FirstCertificates(2));
  X509_STORE* test_store = AcquireSharedRootStore();
  ASSERT_TRUE(test_store);
  EXPECT_EQ(SharedStoreSize(test_store), 2u);
  // Setting the override dropped the module's reference, but |first| still holds one, so the old
  // store keeps all its certificates.
  EXPECT_EQ(SharedStoreSize(first), static_cast<size_t>(kGeneratedRootCertificateCount));
  X509_STORE_free(test_store);
  X509_STORE_free(first);
  EXPECT_EQ(SharedRootStoreBuildCountForTesting(), builds + 2);

  // A bundle without certificates gives no store, logged, and is not cached.
  CertReader::SetRootCertificatesForTesting("nothing\n");
  base::test::ScopedLogCapture capture;
  EXPECT_EQ(AcquireSharedRootStore(), nullptr);
  EXPECT_EQ(AcquireSharedRootStore(), nullptr);
  // One message per call proves that the second call tried to build again instead of remembering
  // the failure.
  EXPECT_EQ(capture.CountContaining("Could not load any root certificates"), 2);
}

TEST_F(CertReaderTest, InvalidContextIsRefused) {
  base::test::ScopedLogCapture capture;
  CertReader reader;
  // The reader itself is full, so the refusal is due to the null context alone.
  EXPECT_FALSE(reader.AddRootCertificates(nullptr));
  EXPECT_TRUE(capture.Contains("Failed to get x509 store, SSL context is invalid"));
}

// The build-time generator refuses bundles that would give the library a broken
// or empty trust store.
class MakeRootCertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "/make_root_certificates_XXXXXX";
    // mkdtemp() replaces the X characters in the string itself, so the final name can be stored
    // only after the call.
    ASSERT_NE(mkdtemp(&templ[0]), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // rmdir() removes empty directories only, so each file that a run may leave has to go first,
    // the temporary outputs of an interrupted one included. Unlinking a name that does not exist
    // does no harm.
    for (const char* name : {"in.pem", "out.cc", "out.h", "out.cc.tmp", "out.h.tmp"}) {
      unlink((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
  }

  // Runs the generator over |input| (written to a file unless null); returns its
  // exit status.
  int Run(const std::string& input, off_t sparse_size = 0) {
    const std::string in = dir_ + "/in.pem";
    {
      // The inner scope closes the stream, and with it flushes the input, before the generator
      // opens the file.
      std::ofstream out(in, std::ios::binary | std::ios::trunc);
      out << input;
    }
    // Extends the file with zero bytes up to the given size. This makes a large input without
    // writing its contents.
    if (sparse_size > 0 && truncate(in.c_str(), sparse_size) != 0) return -1;
    // The quotes keep paths with spaces together in the shell. The generator's error output is
    // discarded, since the tests judge its exit status and files.
    const std::string cmd = std::string("'") + MAKE_ROOT_CERTIFICATES_PATH + "' '" + in + "' '" +
                            dir_ + "/out.cc' '" + dir_ + "/out.h' 2>/dev/null";
    const int status = std::system(cmd.c_str());
    // A generator ended by a signal has no exit status and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A file that does not exist reads as empty text, which is how the tests recognise that no
  // output was written.
  std::string Output(const char* name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(MakeRootCertificatesTest, RejectsMalformedBundles) {
  const std::string one = FirstCertificates(1);
  // The generator is stricter than the reader: one good certificate does not save a bundle whose
  // second is damaged, where the reader would load the first. The last case is a valid certificate
  // padded to 16777217 bytes, one more than 16 MiB.
  const struct Case {
    const char* name;
    std::string input;
    off_t sparse_size;
  } cases[] = {
      {"empty", "", 0},
      {"no certificates", "just text\n", 0},
      {"truncated second certificate", one + one.substr(0, one.size() / 2), 0},
      {"corrupt body", one + kBegin + "\n@@@@\n" + kEnd, 0},
      {"oversized", one, 16 * 1024 * 1024 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(Run(c.input, c.sparse_size), 0);
    // A refused bundle must leave no header behind, so a stale or partial count cannot be compiled
    // in.
    EXPECT_TRUE(Output("out.h").empty());
  }
}

TEST_F(MakeRootCertificatesTest, NamesEachCertificateAndCountsThem) {
  ASSERT_EQ(Run("# comment lines of the system bundle are dropped\n" + FirstCertificates(2)), 0);
  // The semicolon is part of the match, so a count such as 20 would not pass for 2.
  EXPECT_THAT(Output("out.h"), ::testing::HasSubstr("kGeneratedRootCertificateCount = 2;"));
  const std::string cc = Output("out.cc");
  // The input holds no subject lines, as they were cut away with the text between certificates, so
  // both found here were written by the generator.
  EXPECT_EQ(CountOccurrences(cc, "# Subject: "), 2);
  EXPECT_EQ(CountOccurrences(cc, kBegin), 2);
  EXPECT_EQ(cc.find("comment lines of the system bundle"), std::string::npos);
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
