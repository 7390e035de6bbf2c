/*
 * Checks the test-support code against real programs: certificates made by
 * TestCertificateAuthority are served by an openssl server and judged by `openssl s_client`, and
 * child processes are run, timed out, paused and stopped. The TLS tests go through the same steps:
 * create an authority, issue a server certificate, start a server on its files, then connect or
 * signal the server. The process tests pair an expected result with an upper bound on elapsed
 * time, so a helper that waits for its child to finish by itself fails. Checks that depend on
 * posix_spawn reporting a missing program are skipped where it does not.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time/time.h"
#include "internal/net/testing/local_peer_process.h"
#include "internal/net/testing/openssl_server.h"
#include "internal/net/testing/test_certificate_authority.h"

namespace vocari_client {
namespace net {
namespace test {
namespace {

using ::testing::HasSubstr;

// Upper bound for commands that should finish by themselves; the time-out check passes its own,
// much shorter bound.
constexpr base::TimeDelta kClientTimeout = base::Seconds(20);

// Whether posix_spawn tells its caller that a program cannot start. Under a
// user-mode emulator (qemu-user) the child starts anyway and exits with 127.
constexpr char kSpawnSkipReason[] =
    "posix_spawn does not report a missing program here (a user-mode emulator lets the "
    "child exit with 127)";
// Tries a path that does not exist. An error from posix_spawn means the failure reaches the
// caller; a return of 0 means a child was created, which is reaped here so that no zombie stays
// behind.
bool SpawnReportsMissingPrograms() {
  char program[] = "/nonexistent/program";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return true;
  int status = 0;
  waitpid(pid, &status, 0);
  return false;
}

// Runs `openssl s_client` against |port| with full verification against |ca|.
// Returns its exit status; |output| gets what it printed.
int VerifyWithSClient(int port, const TestCertificateAuthority& ca,
                      const std::vector<std::string>& verify_args, std::string* output) {
  // -verify_return_error makes s_client abort the handshake on a verification error; without it
  // the client carries on and a bad certificate could still give status 0. -brief prints the
  // "Verification: OK" summary that the caller looks for. RunProcess gives stdin from /dev/null,
  // so the client sees end of input and exits after connecting.
  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port), "-CAfile",
                                   ca.certificate_path(), "-verify_return_error", "-brief"};
  argv.insert(argv.end(), verify_args.begin(), verify_args.end());
  return RunProcess(argv, kClientTimeout, output);
}

// Every key combination the TLS tests use must be one that Debian's OpenSSL, at
// its default security level, serves and verifies.
TEST(TestCertificateAuthorityTest, OpensslServerAcceptsGeneratedCertificates) {
  // Covers the four pairings of EC and RSA keys for issuer and server. The address case needs
  // -verify_ip, because an IP address is matched against a different kind of certificate entry
  // than a host name.
  const struct Case {
    TestKeyType ca_key;
    TestKeyType server_key;
    std::string name;
    std::vector<std::string> verify_args;
  } cases[] = {
      {TestKeyType::kEcP256, TestKeyType::kEcP256, "localhost", {"-verify_hostname", "localhost"}},
      {TestKeyType::kEcP256, TestKeyType::kRsa2048, "localhost", {"-verify_hostname", "localhost"}},
      {TestKeyType::kRsa2048, TestKeyType::kEcP256, "127.0.0.1", {"-verify_ip", "127.0.0.1"}},
      {TestKeyType::kRsa2048, TestKeyType::kRsa2048, "localhost", {"-verify_hostname", "localhost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.server_key == TestKeyType::kRsa2048 ? " rsa" : " ec"));
    std::string error;
    auto ca = TestCertificateAuthority::Create(c.ca_key, "Vocari Test CA", &error);
    ASSERT_TRUE(ca) << error;
    EXPECT_THAT(ca->certificate_pem(), HasSubstr("-----BEGIN CERTIFICATE-----"));
    TestCertificate cert;
    ASSERT_TRUE(ca->IssueServerCertificate({c.name}, c.server_key, &cert, &error)) << error;

    OpensslServerOptions options;
    options.certificate_path = cert.certificate_path;
    options.key_path = cert.key_path;
    // The authority is declared before the server, so it is destroyed after it: the server has
    // stopped by the time the authority removes its directory.
    auto server = StartOpensslServer(options, &error);
    ASSERT_TRUE(server) << error;

    std::string output;
    EXPECT_EQ(VerifyWithSClient(server->port(), *ca, c.verify_args, &output), 0) << output;
    EXPECT_THAT(output, HasSubstr("Verification: OK"));
  }
}

// Changes one thing at a time: first the wrong name with the right issuer, then the right name
// with the wrong issuer, then both right.
TEST(TestCertificateAuthorityTest, CertificateIsBoundToItsNameAndIssuer) {
  std::string error;
  auto ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Vocari Test CA", &error);
  ASSERT_TRUE(ca) << error;
  auto other_ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Other CA", &error);
  ASSERT_TRUE(other_ca) << error;
  EXPECT_NE(ca->directory(), other_ca->directory());
  TestCertificate cert;
  ASSERT_TRUE(ca->IssueServerCertificate({"other.example"}, TestKeyType::kEcP256, &cert, &error))
      << error;
  OpensslServerOptions options;
  options.certificate_path = cert.certificate_path;
  options.key_path = cert.key_path;
  auto server = StartOpensslServer(options, &error);
  ASSERT_TRUE(server) << error;

  std::string output;
  EXPECT_NE(VerifyWithSClient(server->port(), *ca, {"-verify_hostname", "localhost"}, &output),
            0);
  EXPECT_NE(VerifyWithSClient(server->port(), *other_ca, {"-verify_hostname", "other.example"},
                              &output),
            0);
  // RunProcess also returns a nonzero value when the client cannot start or runs too long, so the
  // two failures above prove little alone. This success against the same server shows that they
  // came from verification.
  EXPECT_EQ(VerifyWithSClient(server->port(), *ca, {"-verify_hostname", "other.example"},
                              &output),
            0)
      << output;
}

TEST(TestCertificateAuthorityTest, RemovesItsDirectory) {
  std::string error;
  std::string directory;
  {
    // The inner block ends the authority's lifetime; the path is copied out because it is needed
    // after that.
    auto ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Vocari Test CA", &error);
    ASSERT_TRUE(ca) << error;
    TestCertificate cert;
    ASSERT_TRUE(ca->IssueServerCertificate({"localhost"}, TestKeyType::kEcP256, &cert, &error));
    directory = ca->directory();
    EXPECT_EQ(access(cert.key_path.c_str(), R_OK), 0);
  }
  EXPECT_NE(access(directory.c_str(), F_OK), 0);
}

TEST(RunProcessTest, ReportsStatusOutputAndTimeOut) {
  std::string output;
  EXPECT_EQ(RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, kClientTimeout, &output),
            3);
  EXPECT_THAT(output, HasSubstr("out"));
  EXPECT_THAT(output, HasSubstr("err"));

  const base::TimeTicks start = base::TimeTicks::Now();
  // sleep prints nothing, so "killed" in the output must come from RunProcess itself. The 5 s
  // bound lies well between the 200 ms limit and the 30 s sleep.
  EXPECT_EQ(RunProcess({"sleep", "30"}, base::Milliseconds(200), &output), -1);
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(5));
  EXPECT_THAT(output, HasSubstr("killed"));

  // GTEST_SKIP returns from the test, so this check comes last, after those that work everywhere.
  if (!SpawnReportsMissingPrograms()) GTEST_SKIP() << kSpawnSkipReason;
  EXPECT_EQ(RunProcess({"/nonexistent/program"}, kClientTimeout, &output), -1);
}

TEST(LocalPeerProcessTest, StartFailsWithinItsTimeBound) {
  const struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* error;
    int timeout_ms;  // Longer where the failure must be seen before the time runs out.
  } cases[] = {
      {"never listens", {"sleep", "30"}, "did not listen", 300},
      {"exits at once", {"false"}, "exited before listening", 3000},
      {"missing program", {"/nonexistent/program"}, "cannot start", 3000},
  };
  const bool spawn_reports_missing = SpawnReportsMissingPrograms();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the missing program is given as an absolute path; the others are looked up on PATH.
    if (c.argv[0][0] == '/' && !spawn_reports_missing) continue;
    LocalPeerProcess::Options options;
    options.argv = c.argv;
    // None of these programs binds the port, so Start cannot succeed through them and has to
    // report why.
    options.port = PickUnusedLoopbackPort();
    options.start_timeout = base::Milliseconds(c.timeout_ms);
    std::string error;
    const base::TimeTicks start = base::TimeTicks::Now();
    EXPECT_FALSE(LocalPeerProcess::Start(options, &error));
    EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(5));
    EXPECT_THAT(error, HasSubstr(c.error));
  }
  // Skipping only after the loop lets the other cases run first; a failure recorded there still
  // makes the test fail rather than count as skipped.
  if (!spawn_reports_missing) GTEST_SKIP() << "missing program: " << kSpawnSkipReason;
}

TEST(LocalPeerProcessTest, StopEndsAPausedPeerByPid) {
  std::string error;
  auto ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Vocari Test CA", &error);
  ASSERT_TRUE(ca) << error;
  TestCertificate cert;
  ASSERT_TRUE(ca->IssueServerCertificate({"localhost"}, TestKeyType::kEcP256, &cert, &error));
  OpensslServerOptions options;
  options.certificate_path = cert.certificate_path;
  options.key_path = cert.key_path;
  auto server = StartOpensslServer(options, &error);
  ASSERT_TRUE(server) << error;
  // Copied now, because pid() gives -1 once the peer is stopped.
  const pid_t pid = server->pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(server->Pause());
  const base::TimeTicks start = base::TimeTicks::Now();
  // A stopped process does not act on SIGTERM until it is continued. Finishing within 5 s, the
  // default grace, shows that Stop did not have to wait the grace out before SIGKILL.
  server->Stop();
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(5));
  // Signal 0 only tests whether the process exists. A zombie still counts as existing, so -1 shows
  // that the child was reaped as well as ended.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(server->pid(), -1);
}

}  // namespace
}  // namespace test
}  // namespace net
}  // namespace vocari_client
