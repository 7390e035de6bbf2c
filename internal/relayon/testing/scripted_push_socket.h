// Test support: an in-memory PushSocket whose server side the test drives byte by
// byte, and the factory that makes one per connection.
//
// Every completion is posted to the current thread's task runner (a mock-time runner
// in tests) and bound to the socket's weak pointer, so a socket destroyed by its
// owner never completes anything afterwards. A pending read completes as soon as
// the test has fed bytes, with at most the requested count; writes are recorded one
// entry per Write call and complete on their own unless held.
//
// The factory owns the per-connection records (ScriptedConnection), which outlive
// their sockets so a test can inspect a connection after the handler dropped it.
// Use on one thread.
#ifndef INTERNAL_RELAYON_TESTING_SCRIPTED_PUSH_SOCKET_H_
#define INTERNAL_RELAYON_TESTING_SCRIPTED_PUSH_SOCKET_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/relayon/push_socket.h"

namespace vocari_client {
namespace relayon {
namespace test {

class ScriptedPushSocket;

// The server's view of one connection.
class ScriptedConnection {
 public:
  ScriptedConnection() = default;
  ScriptedConnection(const ScriptedConnection&) = delete;
  ScriptedConnection& operator=(const ScriptedConnection&) = delete;
  ~ScriptedConnection();

  // True while the client still owns the socket.
  bool alive() const { return socket_ != nullptr; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool connect_requested() const { return connect_requested_; }

  // Bytes of each Write call, in order, and all of them joined.
  const std::vector<std::string>& writes() const { return writes_; }
  std::string written() const;
  bool write_pending() const;
  // Every Read call's requested length, in order.
  const std::vector<int>& read_requests() const { return read_requests_; }
  bool read_pending() const;

  // Server to client bytes; a pending read gets them on a posted task.
  void Feed(const std::string& bytes);
  // The next read (or the pending one) completes with 0 bytes and no error.
  void EndStream();
  // The next read (or the pending one) fails with |error|.
  void FailRead(std::unique_ptr<RelayonError> error);
  // The next Write fails with |error|.
  void FailNextWrite(std::unique_ptr<RelayonError> error);
  // While held, writes stay pending until CompleteWrite.
  void set_hold_writes(bool hold) { hold_writes_ = hold; }
  void CompleteWrite();

 private:
  friend class ScriptedPushSocket;
  friend class ScriptedSocketFactory;

  // Posts the completion of a pending read when there is something to deliver.
  void MaybeCompleteRead();

  ScriptedPushSocket* socket_ = nullptr;
  std::string host_;
  int port_ = 0;
  bool connect_requested_ = false;
  std::unique_ptr<RelayonError> connect_error_;
  std::vector<std::string> writes_;
  std::vector<int> read_requests_;
  std::string inbound_;
  bool end_of_stream_ = false;
  std::unique_ptr<RelayonError> read_error_;
  std::unique_ptr<RelayonError> write_error_;
  bool hold_writes_ = false;
};

class ScriptedSocketFactory : public RelayonTlsSocketFactory {
 public:
  ScriptedSocketFactory();
  ~ScriptedSocketFactory() override;

  // The connect of the next socket made fails with |error|.
  void FailNextConnect(std::unique_ptr<RelayonError> error);

  // RelayonTlsSocketFactory:
  std::unique_ptr<PushSocket> CreateSocket() override;

  // Every connection made so far, oldest first; null when none.
  const std::vector<std::unique_ptr<ScriptedConnection>>& connections() const {
    return connections_;
  }
  ScriptedConnection* last() const {
    return connections_.empty() ? nullptr : connections_.back().get();
  }

 private:
  std::unique_ptr<RelayonError> next_connect_error_;
  std::vector<std::unique_ptr<ScriptedConnection>> connections_;
};

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_TESTING_SCRIPTED_PUSH_SOCKET_H_
