/*
 * Runs the Kestrel connection handler against a scripted socket on a mock-time runner, so
 * connects, reads and writes complete while a test runs the queued tasks. A typical test logs in
 * through ConnectAndLogin, feeds server bytes, runs the runner until idle, then compares what the
 * fixture recorded (tags, messages, errors) with what the scripted connection recorded (writes,
 * sizes of the reads asked for). Tests that loop over cases stop the handler and initialize it
 * again after each one, so every case gets a new connection. Expected inbound bytes come from the
 * KestrelFrame and KestrelVarint helpers rather than from the handler's own serializer.
 */
#include "internal/relayon/connection_handler_impl.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "internal/relayon/kestrel.pb.h"
#include "internal/relayon/testing/kestrel_test_server.h"
#include "internal/relayon/testing/scripted_push_socket.h"

namespace vocari_client {
namespace relayon {

// Reaches the handler's read path directly, for the requests the frame loop never
// makes on its own.
class ConnectionHandlerImplTestPeer {
 public:
  // The handler's friend declaration names this class in namespace relayon, so it has to stay
  // outside the anonymous namespace below; moved inside, it would be a different class without
  // access.
  static void ReadAtLeast(ConnectionHandlerImpl* handler, size_t count) {
    // The continuation is empty because callers look only at whether the read was requested or
    // dropped.
    handler->ReadAtLeast(count, base::BindOnce([] {}));
  }
};

namespace {

using test::GoldenDataMessage;
using test::KestrelFrame;
using test::KestrelVarint;
using test::ScriptedConnection;
using test::ScriptedSocketFactory;

using Frame = test::KestrelTestFrame;

std::vector<Frame> ParseFrames(const std::string& bytes) {
  return test::SplitKestrelFrames(bytes);
}

// The last_stream_id_received of each stream acknowledgement in |frames|.
std::vector<int> AckIds(const std::vector<Frame>& frames) {
  // Checks inside this helper are EXPECTs because gtest's ASSERT macros need a function returning
  // void.
  std::vector<int> ids;
  for (const Frame& frame : frames) {
    if (frame.tag != kIqStanzaTag)
      continue;
    kestrel_proto::IqStanza ack;
    EXPECT_TRUE(ack.ParseFromString(frame.body));
    // The type and extension id 13 are what mark an IqStanza as a stream acknowledgement, so each
    // one found is held to both before its id counts.
    EXPECT_EQ(ack.type(), kestrel_proto::IQ_TYPE_1);
    EXPECT_EQ(ack.extension().id(), 13);
    ids.push_back(ack.last_stream_id_received());
  }
  return ids;
}

// The text is derived from the code, "ReadFailed" giving "ReadFailed text", and the failure cases
// search the log for exactly that form.
std::unique_ptr<RelayonError> SocketError(const std::string& code) {
  return RelayonError::Create(FROM_HERE, "RelayonTlsSocket", code, code + " text");
}

// The id "m1" and the value "v" are looked up again after parsing in the chunking test, so
// changing them here means changing them there.
const std::string kDataBody = GoldenDataMessage("m1", "sender", "app", {{"k", "v"}}, "raw");

// Everything is public because the failure cases reach factory_, handler_ and ConnectAndLogin
// through a fixture pointer from lambdas, where protected access would not compile.
class ConnectionHandlerImplTest : public ::testing::Test {
 public:
  ConnectionHandlerImplTest() { InitHandler(); }
  ~ConnectionHandlerImplTest() override {
    // The handler goes first, so clearing the tasks afterwards also drops whatever its connection
    // still had queued.
    handler_.reset();
    runner_->ClearPendingTasks();
  }

  void InitHandler() {
    // Unretained is sound here because the fixture owns the handler and destroys it before its own
    // members go. Tests call this again after Stop, before the next Connect.
    handler_->Init(base::BindRepeating(&ConnectionHandlerImplTest::BuildLogin),
                   base::BindRepeating(&ConnectionHandlerImplTest::OnMessage,
                                       base::Unretained(this)),
                   base::BindRepeating(&ConnectionHandlerImplTest::OnError,
                                       base::Unretained(this)));
  }

  // Also called directly by the first-write test to build the expected login body, so the
  // handler's output and the expectation share one source.
  static void BuildLogin(kestrel_proto::LoginRequest* login) {
    login->set_id("login-id");
    login->set_domain("relayon.test");
    login->set_user("1234");
    login->set_resource("1234");
    login->set_auth_token("5678");
  }

  void OnMessage(uint8_t tag, std::unique_ptr<google::protobuf::MessageLite> message) {
    tags_.push_back(tag);
    messages_.push_back(std::move(message));
    // The hook runs last, after the message is recorded, because it may stop or destroy the
    // handler that is delivering; nothing after it touches the handler.
    if (on_message_)
      on_message_();
  }
  void OnError(std::unique_ptr<RelayonError> error) { errors_.push_back(std::move(error)); }

  // Connects and logs in; the server's version byte is read, a frame read pending.
  ScriptedConnection* ConnectAndLogin(char server_version = 42) {
    handler_->Connect("kestrel.test", 5228, 42);
    // Completes the connect and the login write, after which the handler waits for the one-byte
    // server version fed below.
    runner_->RunUntilIdle();
    ScriptedConnection* connection = factory_.last();
    connection->Feed(std::string(1, server_version));
    runner_->RunUntilIdle();
    return connection;
  }

  // What was written after the login frame, as frames.
  static std::vector<Frame> FramesAfterLogin(const ScriptedConnection& connection) {
    std::string bytes;
    // Write 0 holds the version byte and the login frame, so it is skipped. The rest are
    // concatenated before splitting because one write can carry several joined frames.
    for (size_t i = 1; i < connection.writes().size(); ++i)
      bytes += connection.writes()[i];
    return ParseFrames(bytes);
  }

  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // Takes runner_ in its initializer, so it has to stay declared after it.
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  ScriptedSocketFactory factory_;
  // Borrows factory_, so it must stay declared after it: members are destroyed in reverse order,
  // which ends the handler before the factory. The initializer also runs before the constructor
  // body, which already calls Init on it.
  std::unique_ptr<ConnectionHandlerImpl> handler_ =
      std::make_unique<ConnectionHandlerImpl>(&factory_);
  std::vector<uint8_t> tags_;
  std::vector<std::unique_ptr<google::protobuf::MessageLite>> messages_;
  std::vector<std::unique_ptr<RelayonError>> errors_;
  // Empty unless a test sets it to act from inside a delivery.
  std::function<void()> on_message_;
};

TEST_F(ConnectionHandlerImplTest, FirstWriteIsVersionLoginTagSizeAndBodyAndAnyServerVersionGoes) {
  kestrel_proto::LoginRequest login;
  BuildLogin(&login);
  const std::string body = login.SerializeAsString();
  // The three values are 0, 42 (the version the client sends) and 255. None of them may cause an
  // error, since the handler only logs what the server answers.
  for (const char server_version : {'\0', '\x2a', '\xff'}) {
    base::test::ScopedLogCapture log(false);
    ScriptedConnection* connection = ConnectAndLogin(server_version);
    EXPECT_EQ(connection->host(), "kestrel.test");
    EXPECT_EQ(connection->port(), 5228);
    ASSERT_EQ(connection->writes().size(), 1u);
    // 0x2a is the client version 42 and 0x02 the login tag, followed by the varint size and the
    // body, all in a single write.
    EXPECT_EQ(connection->writes()[0], "\x2a\x02" + KestrelVarint(body.size()) + body);
    // The cast through uint8_t matters where char is signed: '\xff' would otherwise become -1 and
    // the expected text would not be "Server version: 255".
    EXPECT_TRUE(log.Contains(
        "Server version: " +
        std::to_string(static_cast<int>(static_cast<uint8_t>(server_version)))));
    // After the version byte the loop asks for a tag and a size byte.
    EXPECT_EQ(connection->read_requests(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(connection->read_pending());
    EXPECT_TRUE(errors_.empty());
    handler_->Stop();
    InitHandler();
  }
}

TEST_F(ConnectionHandlerImplTest, FramesArriveWholeHoweverTheBytesAreChunked) {
  const std::string body300(300, 'x');
  const std::string data300 = GoldenDataMessage("m2", "sender", "app", {}, body300);
  // Keeps the third frame's size above 127, so that its varint takes two bytes and can be cut in
  // the middle.
  ASSERT_GT(data300.size(), 300u);
  const std::string stream = KestrelFrame(kDataMessageStanzaTag, kDataBody) +
                             KestrelFrame(kHeartbeatPingTag, "") +
                             KestrelFrame(kDataMessageStanzaTag, data300);
  // The 3 is one tag byte plus two size bytes. Hence third + 2 falls between the two size bytes,
  // and third + 3 + 150 lies 150 bytes into the body, with the next cut leaving a piece of a
  // single byte.
  const size_t third = stream.size() - data300.size() - 3;  // At the third frame's tag.
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // Offsets where a new piece starts.
  } cases[] = {
      {"whole", {}},
      {"one byte at a time", {}},
      {"inside the two-byte size", {third + 2}},
      {"inside the body", {third + 3 + 150, third + 3 + 151}},
      {"inside the first body", {5, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tags_.clear();
    messages_.clear();
    ScriptedConnection* connection = ConnectAndLogin();
    std::vector<size_t> cuts = c.cuts;
    // This row's table entry is empty because its cuts depend on the stream's length; they are
    // filled in here as 1, 2, 3 and so on.
    if (std::string(c.name) == "one byte at a time") {
      for (size_t i = 1; i < stream.size(); ++i)
        cuts.push_back(i);
    }
    size_t from = 0;
    // Cuts are ascending offsets and the stream's end closes the last piece: {5, 9} feeds bytes
    // 0-4, 5-8 and 9 to the end, while an empty list feeds everything at once.
    cuts.push_back(stream.size());
    for (size_t cut : cuts) {
      connection->Feed(stream.substr(from, cut - from));
      // Running the tasks after each piece makes the handler consume it and ask for more before
      // the next arrives; without this the pieces would merge in the buffer.
      runner_->RunUntilIdle();
      from = cut;
    }
    // Has to be an ASSERT: the casts and indexes below rely on three messages having arrived with
    // data messages at 0 and 2.
    ASSERT_EQ(tags_, (std::vector<uint8_t>{8, 0, 8}));
    const auto& first = static_cast<const kestrel_proto::DataMessageStanza&>(*messages_[0]);
    EXPECT_EQ(first.id(), "m1");
    EXPECT_EQ(first.app_data(0).value(), "v");
    const auto& third_message =
        static_cast<const kestrel_proto::DataMessageStanza&>(*messages_[2]);
    EXPECT_EQ(third_message.raw_data(), body300);
    // The empty ping in the middle counts too, so the ids run 1, 2, 3 however the bytes were cut,
    // and start over for each row's connection.
    EXPECT_EQ(AckIds(FramesAfterLogin(*connection)), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(connection->read_pending());
    EXPECT_TRUE(errors_.empty());
    handler_->Stop();
    InitHandler();
  }
}

TEST_F(ConnectionHandlerImplTest, ReadsAskOnlyForTheMissingBytes) {
  kestrel_proto::DataMessageStanza stanza;
  stanza.set_from("s");
  stanza.set_category("c");
  stanza.set_raw_data(std::string(290, 'r'));
  // The payload is 1 + 1 + 290 = 292 bytes, and field tags and lengths add 8. The exact 300 is
  // what the size bytes and the read list below depend on.
  ASSERT_EQ(stanza.ByteSizeLong(), 300u);
  const std::string frame = KestrelFrame(kDataMessageStanzaTag, stanza.SerializeAsString());
  // 300 is 2 * 128 + 44: the low seven bits, 44 (0x2C), go first with the continuation bit set,
  // giving 0xAC, then 0x02.
  EXPECT_EQ(frame.substr(1, 2), "\xAC\x02");
  ScriptedConnection* connection = ConnectAndLogin();
  connection->Feed(frame + KestrelFrame(kCloseTag, "") + KestrelFrame(kHeartbeatAckTag, ""));
  runner_->RunUntilIdle();
  // Version; tag and first size byte; the second size byte; exactly the body (three
  // bytes consumed); then two empty-bodied frames, each complete with its two bytes.
  EXPECT_EQ(connection->read_requests(), (std::vector<int>{1, 2, 1, 300, 2, 2, 2}));
  EXPECT_EQ(tags_, (std::vector<uint8_t>{8, 4, 1}));
  EXPECT_EQ(ConnectionHandlerImpl::GetVarintSize(300), 2u);
}

TEST_F(ConnectionHandlerImplTest, VarintSizes) {
  // A varint byte carries seven bits, so the pairs sit on both sides of a length change: 127 and
  // 128 at 2^7, 16383 and 16384 at 2^14, and 2^28 - 1 and 2^28 where the fifth byte starts.
  const struct {
    uint32_t value;
    size_t size;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {(1u << 28) - 1, 4},
               {1u << 28, 5}, {UINT32_MAX, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionHandlerImpl::GetVarintSize(c.value), c.size) << c.value;
    // Holds the test helper to the same table, since other tests build their expected frames with
    // it.
    EXPECT_EQ(KestrelVarint(c.value).size(), c.size) << c.value;
  }
}

TEST_F(ConnectionHandlerImplTest, StreamIdsCountMessagesOfTheConnection) {
  ScriptedConnection* connection = ConnectAndLogin();
  kestrel_proto::HeartbeatPing ping;
  handler_->SendMessage(kHeartbeatPingTag, &ping);
  // Lets the first ping go out before anything is fed, so it must carry id 0.
  runner_->RunUntilIdle();
  connection->Feed(KestrelFrame(kDataMessageStanzaTag, kDataBody) +
                   KestrelFrame(kHeartbeatAckTag, ""));
  runner_->RunUntilIdle();
  handler_->SendMessage(kHeartbeatPingTag, &ping);
  runner_->RunUntilIdle();
  std::vector<Frame> frames = FramesAfterLogin(*connection);
  // One ping, two acknowledgements and the second ping.
  ASSERT_EQ(frames.size(), 4u);
  std::vector<int> pings;
  for (const Frame& frame : frames) {
    if (frame.tag == kHeartbeatPingTag) {
      kestrel_proto::HeartbeatPing sent;
      ASSERT_TRUE(sent.ParseFromString(frame.body));
      pings.push_back(sent.last_stream_id_received());
    }
  }
  // Outgoing messages do not advance the count: the second ping reports 2 for the data message and
  // the heartbeat ack received, although a ping had been sent before them.
  EXPECT_EQ(pings, (std::vector<int>{0, 2}));
  EXPECT_EQ(AckIds(frames), (std::vector<int>{1, 2}));

  // A new connection counts from 0 again.
  handler_->Stop();
  InitHandler();
  connection = ConnectAndLogin();
  connection->Feed(KestrelFrame(kHeartbeatAckTag, ""));
  runner_->RunUntilIdle();
  EXPECT_EQ(AckIds(FramesAfterLogin(*connection)), (std::vector<int>{1}));
}

TEST_F(ConnectionHandlerImplTest, SendsDuringAWriteGoOutJoinedInCallOrder) {
  ScriptedConnection* connection = ConnectAndLogin();
  // Set after the login, so the login write completes normally and the first ping is the one left
  // in progress.
  connection->set_hold_writes(true);
  kestrel_proto::HeartbeatPing ping;
  kestrel_proto::HeartbeatAck ack;
  kestrel_proto::DataMessageStanza upstream;
  upstream.set_from("f");
  upstream.set_category("c");
  handler_->SendMessage(kHeartbeatPingTag, &ping);
  handler_->SendMessage(kHeartbeatAckTag, &ack);
  handler_->SendMessage(kDataMessageStanzaTag, &upstream);
  handler_->SendMessage(kHeartbeatPingTag, &ping);
  runner_->RunUntilIdle();
  // The login and the first ping alone; the three later messages wait behind the held write.
  ASSERT_EQ(connection->writes().size(), 2u);
  EXPECT_TRUE(connection->write_pending());
  connection->CompleteWrite();
  runner_->RunUntilIdle();
  // Completing the ping releases all that waited as one write, not three.
  ASSERT_EQ(connection->writes().size(), 3u);
  std::vector<Frame> joined = ParseFrames(connection->writes()[2]);
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(joined[0].tag, kHeartbeatAckTag);
  EXPECT_EQ(joined[1].tag, kDataMessageStanzaTag);
  EXPECT_EQ(joined[2].tag, kHeartbeatPingTag);
  connection->CompleteWrite();
  runner_->RunUntilIdle();
  EXPECT_FALSE(connection->write_pending());
  // With nothing queued during the joined write, its completion starts no further one.
  EXPECT_EQ(connection->writes().size(), 3u);
}

TEST_F(ConnectionHandlerImplTest, AcknowledgementsPilingUpBehindAStalledWriteBreakTheConnection) {
  // Every inbound frame queues an acknowledgement; with the write stalled they pile
  // up until the cap, where the connection is reported broken once, the frame that
  // did not fit is not handed on, and nothing more is read.
  handler_ = std::make_unique<ConnectionHandlerImpl>(&factory_, /*max_pending_send_bytes=*/100);
  InitHandler();
  ScriptedConnection* connection = ConnectAndLogin();
  // The ping below stays in progress for the rest of the test, so every acknowledgement has to
  // queue against the 100-byte cap.
  connection->set_hold_writes(true);
  kestrel_proto::HeartbeatPing ping;
  handler_->SendMessage(kHeartbeatPingTag, &ping);
  runner_->RunUntilIdle();
  ASSERT_TRUE(connection->write_pending());
  std::string frames;
  for (int i = 0; i < 50; ++i)
    frames += KestrelFrame(kHeartbeatAckTag, "");
  connection->Feed(frames);
  runner_->RunUntilIdle();
  // Fifty acknowledgements cannot fit: each has a tag byte, a size byte and a body that is not
  // empty, so together they pass 100 bytes.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0]->domain, "ConnectionHandler");
  EXPECT_EQ(errors_[0]->code, "SEND_BUFFER_FULL_ERROR");
  // Some frames got through before the cap and some did not. The exact number depends on the size
  // of an encoded acknowledgement, so only the bounds are checked.
  EXPECT_GT(tags_.size(), 0u);
  EXPECT_LT(tags_.size(), 50u);
  const size_t reads = connection->read_requests().size();
  runner_->RunUntilIdle();
  EXPECT_EQ(connection->read_requests().size(), reads);
  EXPECT_FALSE(connection->read_pending());
}

TEST_F(ConnectionHandlerImplTest, RequestsWithoutASocketOrWhileReadingAreDropped) {
  base::SetVModule("connection_handler_impl=1");
  base::test::ScopedLogCapture log(false);
  kestrel_proto::HeartbeatPing ping;
  handler_->SendMessage(kHeartbeatPingTag, &ping);
  ConnectionHandlerImplTestPeer::ReadAtLeast(handler_.get(), 2);
  // One line comes from SendMessage and one from ReadAtLeast; neither opens a socket by itself.
  EXPECT_EQ(log.CountContaining("Connection already reset."), 2);
  EXPECT_TRUE(factory_.connections().empty());

  ScriptedConnection* connection = ConnectAndLogin();
  // The two-byte read for the next frame's head is already pending at this point, so the request
  // for 4 is dropped and never joins the recorded reads.
  ConnectionHandlerImplTestPeer::ReadAtLeast(handler_.get(), 4);
  EXPECT_TRUE(log.Contains("Abort read request"));
  EXPECT_EQ(connection->read_requests(), (std::vector<int>{1, 2}));
  base::SetVModule("");
}

TEST_F(ConnectionHandlerImplTest, CorruptedFramesReportOneErrorAndReadNoFurther) {
  // The size cases cover five size bytes that all have the continuation bit set, and 8193, one
  // more than kReadBufferSize. Tags 5, 6, 9 and 255 name no message the handler builds. In "field
  // cut short" the bytes 1a 05 announce a five-byte field, but only two bytes follow.
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
    const char* log;
  } cases[] = {
      {"size unreadable in six bytes", std::string("\x08\xff\xff\xff\xff\xff", 6),
       "LENGTH_CORRUPTED_DATA_ERROR", "Unable to read message length"},
      {"size 8193", "\x08" + KestrelVarint(8193), "LENGTH_CORRUPTED_DATA_ERROR",
       "Unable to read message length"},
      {"size 2^32-1", "\x08" + KestrelVarint(UINT32_MAX), "LENGTH_CORRUPTED_DATA_ERROR",
       "Unable to read message length"},
      {"tag 5", std::string("\x05\x00", 2), "TAG_CORRUPTED_DATA_ERROR",
       "Unable to read proto type"},
      {"tag 6", std::string("\x06\x00", 2), "TAG_CORRUPTED_DATA_ERROR",
       "Unable to read proto type"},
      {"tag 9", std::string("\x09\x00", 2), "TAG_CORRUPTED_DATA_ERROR",
       "Unable to read proto type"},
      {"tag 255", std::string("\xff\x00", 2), "TAG_CORRUPTED_DATA_ERROR",
       "Unable to read proto type"},
      {"required field missing", KestrelFrame(kLoginResponseTag, ""),
       "MESSAGE_CORRUPTED_DATA_ERROR", "Unable to parse message protobuf"},
      {"field cut short", KestrelFrame(kDataMessageStanzaTag, "\x1a\x05" "ab"),
       "MESSAGE_CORRUPTED_DATA_ERROR", "Unable to parse message protobuf"},
      {"not protobuf", KestrelFrame(kDataMessageStanzaTag, "\xff\xff\xff"),
       "MESSAGE_CORRUPTED_DATA_ERROR", "Unable to parse message protobuf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    base::test::ScopedLogCapture log(false);
    ScriptedConnection* connection = ConnectAndLogin();
    connection->Feed(c.bytes);
    runner_->RunUntilIdle();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0]->domain, "ConnectionHandler");
    EXPECT_EQ(errors_[0]->code, c.code);
    EXPECT_EQ(errors_[0]->message, "Unable to parse received data");
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(log.Contains(std::string("ConnectionHandlerError: code=") + c.code));
    EXPECT_TRUE(tags_.empty());
    // The single write is the login, so a frame that fails to parse is neither acknowledged nor,
    // as tags_ shows, delivered.
    EXPECT_EQ(connection->writes().size(), 1u) << "nothing acknowledged";
    EXPECT_FALSE(connection->read_pending());
    // No body was ever asked for: the largest read is the frame's head.
    for (int requested : connection->read_requests())
      EXPECT_LE(requested, 8) << "a body read";
    handler_->Stop();
    InitHandler();
  }
}

TEST_F(ConnectionHandlerImplTest, SocketFailuresAndEndOfStreamAreReported) {
  struct Case {
    const char* name;
    // Each action sets up one failure and leaves the remaining tasks to the loop, which runs them
    // before checking.
    std::function<void(ConnectionHandlerImplTest*)> act;
    const char* domain;
    const char* code;
    const char* log;
  } cases[] = {
      {"connect fails",
       [](ConnectionHandlerImplTest* t) {
         // Has to come before Connect, which is the call that uses up the prepared failure.
         t->factory_.FailNextConnect(SocketError("ConnectFailed"));
         t->handler_->Connect("kestrel.test", 5228, 42);
       },
       "RelayonTlsSocket", "ConnectFailed", "Failed: ConnectFailed text"},
      {"read fails",
       [](ConnectionHandlerImplTest* t) {
         t->ConnectAndLogin()->FailRead(SocketError("ReadFailed"));
       },
       "RelayonTlsSocket", "ReadFailed", "OnRefresh: ReadFailed text"},
      {"login write fails",
       [](ConnectionHandlerImplTest* t) {
         t->handler_->Connect("kestrel.test", 5228, 42);
         // Works because Connect returns before the login is written: the connection already
         // exists, but its completion is still queued on the runner.
         t->factory_.last()->FailNextWrite(SocketError("WriteFailed"));
       },
       "RelayonTlsSocket", "WriteFailed", "Send message error:WriteFailed text"},
      {"end of stream",
       [](ConnectionHandlerImplTest* t) { t->ConnectAndLogin()->EndStream(); },
       "ConnectionHandler", "CONNECTION_CLOSED_ERROR", "Connection closed by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    base::test::ScopedLogCapture log(false);
    c.act(this);
    runner_->RunUntilIdle();
    ASSERT_EQ(errors_.size(), 1u) << "exactly one report";
    EXPECT_EQ(errors_[0]->domain, c.domain);
    EXPECT_EQ(errors_[0]->code, c.code);
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(log.Contains(std::string("ConnectionHandlerError: code=") + c.code));
    EXPECT_FALSE(factory_.last()->read_pending());
    handler_->Stop();
    InitHandler();
  }
}

TEST_F(ConnectionHandlerImplTest, NoCompletionOfAStoppedConnectionRuns) {
  // Stopped while connecting: the socket is gone and no login is written.
  handler_->Connect("kestrel.test", 5228, 42);
  // No tasks have run since Connect, so its completion is still queued when the handler stops.
  handler_->Stop();
  runner_->RunUntilIdle();
  EXPECT_TRUE(factory_.last()->writes().empty());
  EXPECT_FALSE(factory_.last()->alive());

  // Stopped by the owner from inside a delivery: the loop reads no further, and a
  // second frame already fed is never parsed.
  InitHandler();
  ScriptedConnection* connection = ConnectAndLogin();
  // Both frames are fed in one piece, so the second is already available when the first delivery
  // stops the handler.
  on_message_ = [this] { handler_->Stop(); };
  connection->Feed(KestrelFrame(kHeartbeatAckTag, "") + KestrelFrame(kHeartbeatAckTag, ""));
  runner_->RunUntilIdle();
  EXPECT_EQ(tags_.size(), 1u);
  EXPECT_FALSE(connection->alive());
  EXPECT_TRUE(errors_.empty());

  // Destroyed by the owner from inside a delivery.
  on_message_ = [this] { handler_.reset(); };
  handler_->Init(base::BindRepeating(&ConnectionHandlerImplTest::BuildLogin),
                 base::BindRepeating(&ConnectionHandlerImplTest::OnMessage,
                                     base::Unretained(this)),
                 base::BindRepeating(&ConnectionHandlerImplTest::OnError,
                                     base::Unretained(this)));
  connection = ConnectAndLogin();
  connection->Feed(KestrelFrame(kHeartbeatAckTag, ""));
  runner_->RunUntilIdle();
  // tags_ is not cleared in between: one delivery comes from the stopped connection and one from
  // this one.
  EXPECT_EQ(tags_.size(), 2u);
  EXPECT_EQ(handler_, nullptr);
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
