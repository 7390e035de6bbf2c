// Test support: a scripted stand-in of the Kestrel push server on 127.0.0.1 over TLS,
// and golden frame bytes for it to send.
//
// The server is the network tests' TLS byte-stream listener: it serves one
// connection at a time on its own thread and runs the test's script for each one;
// the connection closes when the script returns. The frames it writes are encoded by
// hand here, independent of the client's framing code; what it reads it cuts into
// frames here too and parses with the generated messages. Every read is bounded in
// time. Scripts run on the server thread: share results with the test under a lock.
#ifndef INTERNAL_RELAYON_TESTING_KESTREL_TEST_SERVER_H_
#define INTERNAL_RELAYON_TESTING_KESTREL_TEST_SERVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time/time.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/relayon/testing/kestrel_golden_frames.h"

namespace kestrel_proto {
class LoginRequest;
}  // namespace kestrel_proto

namespace vocari_client {
namespace relayon {
namespace test {

// One client connection as the script sees it.
class KestrelPeer {
 public:
  explicit KestrelPeer(net::test::RawHttpServer::Stream* stream) : stream_(stream) {}

  // 0 for the server's first connection, then 1, 2, ...
  int index() const { return stream_->index(); }
  // Reads the client's version byte and its login frame; false on anything else.
  bool ReadLogin(uint8_t* version, kestrel_proto::LoginRequest* login);
  // Reads one frame; false when the client went away or the time ran out.
  bool ReadFrame(uint8_t* tag, std::string* body);
  bool Write(const std::string& bytes) { return stream_->Write(bytes); }
  // Appends what arrives within |timeout| (at most 64 KiB); false on a timeout or
  // once the client went away.
  bool ReadSome(std::string* out, base::TimeDelta timeout) {
    return stream_->ReadSome(out, 64 * 1024, timeout);
  }
  // Waits until the client closes the connection (or |timeout| passes).
  void WaitForClose(base::TimeDelta timeout);

 private:
  net::test::RawHttpServer::Stream* const stream_;
};

class KestrelTestServer {
 public:
  using Script = std::function<void(KestrelPeer& peer)>;

  // Null, with the reason in |*error|, when the credentials cannot be loaded or no
  // socket could be bound.
  static std::unique_ptr<KestrelTestServer> Start(const std::string& certificate_path,
                                                  const std::string& key_path, Script script,
                                                  std::string* error);

  int port() const { return server_->port(); }
  int connections() const { return server_->connections(); }

 private:
  explicit KestrelTestServer(std::unique_ptr<net::test::RawHttpServer> server)
      : server_(std::move(server)) {}

  std::unique_ptr<net::test::RawHttpServer> server_;
};

// A stand-in of the push connection service on KestrelTestServer, for tests of the
// whole push client. It accepts a login only with credentials the test registered
// (others are closed at once), keeps one message queue per login id, sends what is
// queued after each login and as it is pushed, drops from the queue only what the
// client acknowledged (so what was not acknowledged is sent again after a
// reconnect), answers heartbeat pings, and on cue drops the connection or cuts the
// next data frame mid-body and then drops it. Everything the test calls takes a
// lock; the connection script runs on the server thread.
class KestrelService {
 public:
  struct Counts {
    int logins = 0;
    int refused_logins = 0;
    int heartbeats = 0;
    // Heartbeat acks the client has read: it acknowledged their stream ids.
    int heartbeat_acks_read = 0;
    int connections = 0;
  };

  // Null, with the reason in |*error|, as KestrelTestServer::Start. Logins get this
  // heartbeat interval.
  static std::unique_ptr<KestrelService> Start(const std::string& certificate_path,
                                               const std::string& key_path,
                                               int32_t heartbeat_interval_ms,
                                               std::string* error);
  ~KestrelService();

  int port() const { return server_->port(); }

  void AddCredentials(uint64_t login_id, uint64_t login_token);
  // Queues a data message for |login_id|.
  void Push(uint64_t login_id,
            const std::string& id,
            const std::string& from,
            const std::string& category,
            const std::string& raw_data);
  // The same with the message's key/value pairs (after the "id" pair).
  void PushWithAppData(uint64_t login_id, const std::string& id, const std::string& from,
                       const std::string& category,
                       const std::vector<std::pair<std::string, std::string>>& app_data,
                       const std::string& raw_data);
  // Ends the current connection (the client sees the stream close).
  void DropConnection();
  // Writes half of the next data frame, then ends the connection.
  void CutNextMessage();

  Counts counts() const;
  // Ids the client acknowledged, in order.
  std::vector<std::string> acknowledged() const;
  // Messages still waiting for an acknowledgement.
  size_t queued(uint64_t login_id) const;

 private:
  struct Entry {
    std::string id;
    std::string frame;
    // The stream id it was sent under on the current connection; 0 when not sent.
    int32_t stream_id = 0;
  };

  explicit KestrelService(int32_t heartbeat_interval_ms)
      : heartbeat_interval_ms_(heartbeat_interval_ms) {}
  void Serve(KestrelPeer& peer);
  // Drops the entries of |login_id| sent under a stream id up to |stream_id|.
  void Acknowledge(uint64_t login_id, int32_t stream_id);

  const int32_t heartbeat_interval_ms_ = 0;
  std::unique_ptr<KestrelTestServer> server_;
  mutable std::mutex lock_;
  std::set<std::pair<uint64_t, uint64_t>> credentials_;
  std::map<uint64_t, std::vector<Entry>> queues_;
  std::vector<std::string> acknowledged_;
  Counts counts_;
  bool drop_requested_ = false;
  bool cut_requested_ = false;
};

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_TESTING_KESTREL_TEST_SERVER_H_
