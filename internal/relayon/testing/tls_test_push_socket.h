// Test support: a PushSocket over the network layer's TCP and TLS stream sockets, so
// the Kestrel client can be tested against a real TLS peer on loopback. The host
// must be an IP literal (no name resolution); the certificate is verified against
// the trusted roots (tests install their CA through CertReader's test seam).
//
// Lives on a thread with an I/O loop; completions run there and are bound to a weak
// pointer, so none runs after the socket is destroyed. Errors carry the domain
// "RelayonTlsSocket" and the codes "ConnectFailed", "ReadFailed" and "WriteFailed".
#ifndef INTERNAL_RELAYON_TESTING_TLS_TEST_PUSH_SOCKET_H_
#define INTERNAL_RELAYON_TESTING_TLS_TEST_PUSH_SOCKET_H_

#include <memory>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "internal/net/base/io_buffer.h"
#include "internal/relayon/push_socket.h"

namespace vocari_client {
namespace net {
class SocketPosix;
class TlsStreamSocket;
}  // namespace net

namespace relayon {
namespace test {

class TlsTestPushSocket : public PushSocket {
 public:
  TlsTestPushSocket();
  ~TlsTestPushSocket() override;

  // PushSocket:
  void Connect(const std::string& host, int port, ConnectCallback callback) override;
  void Read(char* buffer, int length, ReadCallback callback) override;
  void Write(const char* buffer, int length, WriteCallback callback) override;

 private:
  void OnTcpConnected(std::string host, int result);
  void OnTlsConnected(std::unique_ptr<net::TlsStreamSocket> socket);
  void FailConnect(const std::string& message);
  void OnReadComplete(int result);
  void DoWrite();
  void OnWriteComplete(int result);

  std::unique_ptr<net::SocketPosix> tcp_socket_;
  std::unique_ptr<net::TlsStreamSocket> socket_;
  ConnectCallback connect_callback_;
  base::scoped_refptr<net::IOBuffer> read_buffer_;
  ReadCallback read_callback_;
  const char* write_data_ = nullptr;
  int write_remaining_ = 0;
  base::scoped_refptr<net::IOBuffer> write_buffer_;
  WriteCallback write_callback_;
  base::WeakPtrFactory<TlsTestPushSocket> weak_factory_{this};
};

class TlsTestSocketFactory : public RelayonTlsSocketFactory {
 public:
  std::unique_ptr<PushSocket> CreateSocket() override;
  int sockets_created() const { return sockets_created_; }

 private:
  int sockets_created_ = 0;
};

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_TESTING_TLS_TEST_PUSH_SOCKET_H_
