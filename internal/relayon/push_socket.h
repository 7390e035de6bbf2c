// The byte stream under the Kestrel connection, and the factory that makes one per
// connection. At most one read and one write are outstanding at a time; callbacks
// run on the thread that created the socket. Errors arrive as a RelayonError, null
// on success.
#ifndef INTERNAL_RELAYON_PUSH_SOCKET_H_
#define INTERNAL_RELAYON_PUSH_SOCKET_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "internal/relayon/relayon_error.h"

namespace vocari_client {
namespace relayon {

class PushSocket {
 public:
  using ConnectCallback = base::OnceCallback<void(std::unique_ptr<RelayonError>)>;
  // (bytes read, null) on success, 0 when the peer closed; (-1, error) on failure.
  using ReadCallback = base::OnceCallback<void(int, std::unique_ptr<RelayonError>)>;
  // Null once every byte is written.
  using WriteCallback = base::OnceCallback<void(std::unique_ptr<RelayonError>)>;

  virtual ~PushSocket() = default;

  virtual void Connect(const std::string& host, int port, ConnectCallback callback) = 0;
  // |buffer| must stay valid until |callback| runs.
  virtual void Read(char* buffer, int length, ReadCallback callback) = 0;
  // Writes all |length| bytes; |buffer| must stay valid until |callback| runs.
  virtual void Write(const char* buffer, int length, WriteCallback callback) = 0;
};

class RelayonTlsSocketFactory {
 public:
  virtual ~RelayonTlsSocketFactory() = default;

  // A new socket, owned by the caller.
  virtual std::unique_ptr<PushSocket> CreateSocket() = 0;
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_PUSH_SOCKET_H_
