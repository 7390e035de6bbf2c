// The Kestrel client against a scripted server stand-in over real TLS on 127.0.0.1.
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/relayon/connection_handler_impl.h"
#include "internal/relayon/kestrel.pb.h"
#include "internal/relayon/kestrel_client.h"
#include "internal/relayon/testing/kestrel_test_server.h"
#include "internal/tidewire/relayon_tls_socket.h"

namespace vocari_client {
namespace relayon {
namespace {

using net::test::TestCertificate;
using net::test::TestCertificateAuthority;
using net::test::TestKeyType;
using test::KestrelFrame;
using test::KestrelPeer;
using test::KestrelTestServer;

// The id is a number here, but the login carries it as decimal text: the test below expects "5150"
// as both user and resource, and "77777" as the token.
constexpr uint64_t kLoginId = 5150;
constexpr uint64_t kLoginToken = 77777;
constexpr int kMessages = 50;

// What the stand-in saw, written on its thread and read on the test's.
struct ServerRecord {
  // Guards the three vectors below. The server handler takes it for each append, and the test
  // takes it inside its wait condition, so neither side holds it while waiting for the other.
  std::mutex lock;
  std::vector<uint8_t> versions;
  std::vector<kestrel_proto::LoginRequest> logins;
  // The last_stream_id_received of each IQ stanza, in order of arrival, so a skipped, repeated or
  // reordered acknowledgement shows up when compared with 1 to 50.
  std::vector<int> acks;
};

// Gives message i a payload of its own length and content: 7 bytes of value 1 for i = 1, 350 bytes
// of value 50 for i = 50. From i = 19 (133 bytes) the length no longer fits a one-byte varint, so
// both length forms are exercised.
std::string RawData(int i) {
  return std::string(static_cast<size_t>(i * 7), static_cast<char>(i));
}

struct Certificates {
  std::unique_ptr<TestCertificateAuthority> ca;
  std::unique_ptr<TestCertificateAuthority> untrusted_ca;
  TestCertificate server;
  TestCertificate untrusted_server;
};

class KestrelClientTlsTest : public ::testing::Test {
 public:
  // Keys and certificates are made once for the suite and shared through certs_. A failed ASSERT
  // only returns from this function and can leave the struct half filled, which is why SetUp
  // checks certs_ again.
  static void SetUpTestSuite() {
    certs_ = new Certificates();
    std::string error;
    certs_->ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Kestrel Test CA", &error);
    ASSERT_TRUE(certs_->ca) << error;
    certs_->untrusted_ca =
        TestCertificateAuthority::Create(TestKeyType::kEcP256, "Untrusted CA", &error);
    ASSERT_TRUE(certs_->untrusted_ca) << error;
    ASSERT_TRUE(certs_->ca->IssueServerCertificate({"127.0.0.1"}, TestKeyType::kEcP256,
                                                   &certs_->server, &error))
        << error;
    ASSERT_TRUE(certs_->untrusted_ca->IssueServerCertificate(
        {"127.0.0.1"}, TestKeyType::kEcP256, &certs_->untrusted_server, &error))
        << error;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_ && certs_->ca);
    // Installs the first authority as the test root. This has to precede StartClient, because the
    // handshake is judged against it; the second authority is not installed.
    net::CertReader::SetRootCertificatesForTesting(certs_->ca->certificate_pem());
  }
  void TearDown() override {
    // The client goes first because its callbacks hold raw pointers to pushed_, errors_ and
    // logins_done_. Those members are declared after client_, so ordinary member destruction would
    // remove them while the client still existed.
    client_.reset();
    net::CertReader::ClearRootCertificatesForTesting();
  }

  void StartClient(int port,
                   base::TimeDelta login_timeout = KestrelClient::kDefaultLoginTimeout) {
    // Short waits so the reconnect happens within the test's bound.
    const RelayonBackoffEntry::Policy policy = {0, 50, 2.0, 0.0, 1000, -1, false};
    // Several arguments come back in the assertions: 42 is the version byte the server reads,
    // "request-id" is the login's id, and 60000 is the heartbeat interval reported by the first
    // login.
    client_ = std::make_unique<KestrelClient>(
        kLoginId, kLoginToken, "", "127.0.0.1", static_cast<uint16_t>(port), 42, "request-id",
        60000, policy, std::make_unique<ConnectionHandlerImpl>(&factory_), nullptr,
        login_timeout);
    // Callbacks are registered before Start, so deliveries and errors from the first connection
    // have somewhere to go. They append in order, which lets the tests index pushed_ and errors_
    // directly.
    client_->Initialize(
        base::BindRepeating([](std::vector<PushMessage>* out,
                               const PushMessage& m) { out->push_back(m); },
                            &pushed_),
        base::BindRepeating(
            [](std::vector<std::string>* out, std::unique_ptr<RelayonError> error) {
              out->push_back(error->code);
            },
            &errors_));
    // Runs once per completed login, so a reconnect that logs in again raises the count to 2.
    client_->Start(base::BindRepeating([](int* n) { ++*n; }, &logins_done_));
  }

  // The IO type lets the test's own thread pump socket events. Declared first among the members,
  // it is destroyed last, after the client and the socket factory that depend on it.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::MainThreadType::IO};
  // The system's socket factory, counting the sockets it makes.
  class CountingFactory : public RelayonTlsSocketFactory {
   public:
    std::unique_ptr<PushSocket> CreateSocket() override {
      // Counted before delegating, so the number reflects connection attempts, whatever becomes of
      // the socket.
      ++sockets_created_;
      return real_.CreateSocket();
    }
    int sockets_created() const { return sockets_created_; }

   private:
    tidewire::RelayonTlsSocketFactoryImpl real_;
    int sockets_created_ = 0;
  };
  CountingFactory factory_;
  std::unique_ptr<KestrelClient> client_;
  std::vector<PushMessage> pushed_;
  std::vector<std::string> errors_;
  int logins_done_ = 0;
  static Certificates* certs_;
};

Certificates* KestrelClientTlsTest::certs_ = nullptr;

TEST_F(KestrelClientTlsTest, LogsInReceivesChunkedMessagesAndReconnectsAfterADrop) {
  // Captured by reference in the server's handler, so it is declared before the server and
  // outlives it.
  ServerRecord record;
  std::string error;
  auto server = KestrelTestServer::Start(
      certs_->server.certificate_path, certs_->server.key_path,
      [&record](KestrelPeer& peer) {
        uint8_t version = 0;
        kestrel_proto::LoginRequest login;
        if (!peer.ReadLogin(&version, &login))
          return;
        {
          std::lock_guard<std::mutex> hold(record.lock);
          record.versions.push_back(version);
          record.logins.push_back(login);
        }
        // The byte 0x2a is 42, the server's version. It precedes the first frame of the connection
        // and is not repeated: later writes on the same connection carry frames alone.
        if (!peer.Write("\x2a" + KestrelFrame(kLoginResponseTag,
                                              test::GoldenLoginResponse("login-ok", 600000)))) {
          return;
        }
        // Only the first connection gets the messages and the drop. Later ones stay open, so the
        // client is still CONNECTED when the test checks its state.
        if (peer.index() != 0) {
          peer.WaitForClose(base::Seconds(30));
          return;
        }
        std::string stream;
        for (int i = 1; i <= kMessages; ++i) {
          stream += KestrelFrame(
              kDataMessageStanzaTag,
              test::GoldenDataMessage("m" + std::to_string(i), "sender", "com.test.app",
                                      {{"n", std::to_string(i)}, {"k", "v"}}, RawData(i)));
        }
        // Records of random sizes: frame edges fall anywhere.
        std::mt19937 rng(55);
        // Each piece is 1 to 700 bytes, and substr shortens the last one at the end of the stream.
        // The fixed seed gives the same cuts in each run.
        for (size_t at = 0; at < stream.size();) {
          const size_t size = 1 + rng() % 700;
          if (!peer.Write(stream.substr(at, size)))
            return;
          at += size;
        }
        // Reads until 50 IQ stanzas have arrived, passing over frames with other tags without
        // counting them. Waiting for the last acknowledgement before returning keeps the drop from
        // racing with message delivery.
        for (int seen = 0; seen < kMessages;) {
          uint8_t tag = 0;
          std::string body;
          if (!peer.ReadFrame(&tag, &body))
            return;
          if (tag != kIqStanzaTag)
            continue;
          kestrel_proto::IqStanza ack;
          if (!ack.ParseFromString(body))
            return;
          std::lock_guard<std::mutex> hold(record.lock);
          record.acks.push_back(ack.last_stream_id_received());
          ++seen;
        }
        // Returning drops the connection.
      },
      &error);
  ASSERT_TRUE(server) << error;
  StartClient(server->port());

  // Acknowledgements alone are not enough: the fiftieth arrives before the server drops the
  // connection. The error shows that the drop was noticed, and the second login that the reconnect
  // finished.
  ASSERT_TRUE(base::test::RunUntil([&] {
    std::lock_guard<std::mutex> hold(record.lock);
    return record.acks.size() == kMessages && !errors_.empty() && logins_done_ == 2;
  }));
  ASSERT_EQ(pushed_.size(), static_cast<size_t>(kMessages));
  for (int i = 1; i <= kMessages; ++i) {
    const PushMessage& m = pushed_[i - 1];
    EXPECT_EQ(m.id, "m" + std::to_string(i));
    EXPECT_EQ(m.from, "sender");
    EXPECT_EQ(m.category, "com.test.app");
    ASSERT_EQ(m.app_data.size(), 2u);
    EXPECT_EQ(m.app_data[0].second, std::to_string(i));
    EXPECT_EQ(m.raw_data, RawData(i));
  }
  // Declared after the server, this lock is released before the server is destroyed at the end of
  // the test.
  std::lock_guard<std::mutex> hold(record.lock);
  std::vector<int> expected_acks;
  for (int i = 1; i <= kMessages; ++i)
    expected_acks.push_back(i);
  EXPECT_EQ(record.acks, expected_acks);
  EXPECT_EQ(errors_[0], "CONNECTION_CLOSED_ERROR");
  ASSERT_EQ(record.logins.size(), 2u);
  for (const kestrel_proto::LoginRequest& login : record.logins) {
    EXPECT_EQ(login.user(), "5150");
    EXPECT_EQ(login.resource(), "5150");
    EXPECT_EQ(login.auth_token(), "77777");
    EXPECT_EQ(login.id(), "request-id");
  }
  EXPECT_EQ(record.versions, (std::vector<uint8_t>{42, 42}));
  // The server's interval is reported by the next login.
  EXPECT_EQ(record.logins[0].heartbeat_stat().interval_ms(), 60000);
  // The 600000 comes from the first connection's login response and replaces the 60000 passed to
  // the constructor.
  EXPECT_EQ(record.logins[1].heartbeat_stat().interval_ms(), 600000);
  EXPECT_EQ(client_->state(), KestrelClient::CONNECTED);
  client_->Stop();
}

TEST_F(KestrelClientTlsTest, ASilentServerAfterTheHandshakeIsLeftAndTheReconnectDelivers) {
  // The first connection completes TLS, takes the login and says nothing. The
  // client gives up at its login timeout, reconnects after the back-off, and the
  // second connection logs in and delivers a message.
  std::string error;
  auto server = KestrelTestServer::Start(
      certs_->server.certificate_path, certs_->server.key_path,
      [](KestrelPeer& peer) {
        uint8_t version = 0;
        kestrel_proto::LoginRequest login;
        if (!peer.ReadLogin(&version, &login))
          return;
        if (peer.index() == 0) {
          // The connection is held open instead of returning, since a return would close it and
          // the client would report a closed connection rather than a login timeout.
          peer.WaitForClose(base::Seconds(30));
          return;
        }
        if (!peer.Write("\x2a" + KestrelFrame(kLoginResponseTag,
                                              test::GoldenLoginResponse("login-ok", 600000))) ||
            !peer.Write(KestrelFrame(kDataMessageStanzaTag,
                                     test::GoldenDataMessage("m1", "sender", "com.test.app", {},
                                                             "after the silence")))) {
          return;
        }
        peer.WaitForClose(base::Seconds(30));
      },
      &error);
  ASSERT_TRUE(server) << error;
  // 300 ms is far below the 30 seconds the server waits, so the client is the side that gives up.
  StartClient(server->port(), base::Milliseconds(300));
  ASSERT_TRUE(base::test::RunUntil([&] { return pushed_.size() == 1; }));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "KESTREL_LOGIN_TIMEOUT");
  // The timed-out attempt does not count as a login; only the second connection does.
  EXPECT_EQ(logins_done_, 1);
  EXPECT_EQ(pushed_[0].raw_data, "after the silence");
  EXPECT_EQ(server->connections(), 2);
  client_->Stop();
}

TEST_F(KestrelClientTlsTest, UntrustedCertificateFailsTheConnectAndSchedulesAReconnect) {
  std::string error;
  // The handler is empty because the client is expected to refuse the certificate before sending a
  // login.
  auto server = KestrelTestServer::Start(certs_->untrusted_server.certificate_path,
                                         certs_->untrusted_server.key_path,
                                         [](KestrelPeer&) {}, &error);
  ASSERT_TRUE(server) << error;
  StartClient(server->port());
  ASSERT_TRUE(base::test::RunUntil([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_[0], "ConnectFailed");
  EXPECT_EQ(logins_done_, 0);
  // The scheduled reconnect makes a new socket and fails the same way.
  ASSERT_TRUE(base::test::RunUntil([&] { return factory_.sockets_created() >= 2; }));
  client_->Stop();
  // Stop brings the client back to INITIALIZED even though failed connects keep scheduling further
  // attempts.
  EXPECT_EQ(client_->state(), KestrelClient::INITIALIZED);
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
