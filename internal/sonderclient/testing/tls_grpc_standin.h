// Test support: the gRPC stand-in of the speech service over TLS, as the tests of
// whole turns and activities start it. A fresh test CA issues the server certificate
// for 127.0.0.1 and localhost, and the process trusts that CA (through the
// certificate reader's test seam) for as long as this object lives, so the real
// transport verifies the stand-in like any server.
//
// Create and destroy on the test thread; one at a time per process.
#ifndef INTERNAL_SONDERCLIENT_TESTING_TLS_GRPC_STANDIN_H_
#define INTERNAL_SONDERCLIENT_TESTING_TLS_GRPC_STANDIN_H_

#include <memory>
#include <string>

#include "internal/sonderclient/testing/grpc_standin.h"

namespace vocari_client {
namespace net {
namespace test {
class TestCertificateAuthority;
}  // namespace test
}  // namespace net
}  // namespace vocari_client

namespace vocari {
namespace test {

class TlsGrpcStandin {
 public:
  // Null, with the reason in |*error|, when the CA, the certificate or the server
  // cannot be made.
  static std::unique_ptr<TlsGrpcStandin> Start(std::string* error);
  ~TlsGrpcStandin();

  GrpcStandin* operator->() const { return standin_.get(); }
  GrpcStandin& standin() const { return *standin_; }

 private:
  TlsGrpcStandin();

  // Keeps the certificate files for the server's life.
  std::unique_ptr<vocari_client::net::test::TestCertificateAuthority> ca_;
  std::unique_ptr<GrpcStandin> standin_;
};

}  // namespace test
}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TESTING_TLS_GRPC_STANDIN_H_
