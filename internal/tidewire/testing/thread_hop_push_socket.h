// Test support: a PushSocket that lets the push client run on a mock-time runner
// while its bytes cross real TLS. Each call is forwarded to a RelayonTlsSocket that
// lives on an I/O thread, and each completion is posted back to the runner of the
// thread that created this socket. It has no socket logic of its own: it only moves
// calls and bytes between the two threads.
//
// Read data lands in a buffer of the I/O side and is copied into the caller's buffer
// on the caller's thread, and written data is copied before it crosses, so a caller
// that destroys this socket while an operation is pending never has its buffers
// touched afterwards; completions then are dropped (weak pointer). The real socket
// is destroyed on the I/O thread.
#ifndef INTERNAL_TIDEWIRE_TESTING_THREAD_HOP_PUSH_SOCKET_H_
#define INTERNAL_TIDEWIRE_TESTING_THREAD_HOP_PUSH_SOCKET_H_

#include <atomic>
#include <memory>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "internal/relayon/push_socket.h"

namespace vocari_client {
namespace tidewire {
namespace test {

class ThreadHopPushSocket : public relayon::PushSocket {
 public:
  // |io_runner| runs an I/O message loop and must outlive every task this socket
  // posts to it.
  explicit ThreadHopPushSocket(base::scoped_refptr<base::SingleThreadTaskRunner> io_runner);
  ThreadHopPushSocket(const ThreadHopPushSocket&) = delete;
  ThreadHopPushSocket& operator=(const ThreadHopPushSocket&) = delete;
  ~ThreadHopPushSocket() override;

  // relayon::PushSocket:
  void Connect(const std::string& host, int port, ConnectCallback callback) override;
  void Read(char* buffer, int length, ReadCallback callback) override;
  void Write(const char* buffer, int length, WriteCallback callback) override;

 private:
  struct IoSide;

  void OnConnected(std::unique_ptr<relayon::RelayonError> error);
  void OnRead(std::string data, int result, std::unique_ptr<relayon::RelayonError> error);
  void OnWritten(std::unique_ptr<relayon::RelayonError> error);

  const base::scoped_refptr<base::SingleThreadTaskRunner> io_runner_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> caller_runner_;
  // Created here, used and destroyed on the I/O thread.
  IoSide* io_side_;
  ConnectCallback connect_callback_;
  char* read_target_ = nullptr;
  ReadCallback read_callback_;
  WriteCallback write_callback_;
  base::WeakPtrFactory<ThreadHopPushSocket> weak_factory_{this};
};

// Makes a ThreadHopPushSocket per call over one I/O thread's runner.
class ThreadHopSocketFactory : public relayon::RelayonTlsSocketFactory {
 public:
  explicit ThreadHopSocketFactory(base::scoped_refptr<base::SingleThreadTaskRunner> io_runner);
  std::unique_ptr<relayon::PushSocket> CreateSocket() override;
  int sockets_created() const { return sockets_created_.load(); }

 private:
  const base::scoped_refptr<base::SingleThreadTaskRunner> io_runner_;
  std::atomic<int> sockets_created_{0};
};

}  // namespace test
}  // namespace tidewire
}  // namespace vocari_client

#endif  // INTERNAL_TIDEWIRE_TESTING_THREAD_HOP_PUSH_SOCKET_H_
