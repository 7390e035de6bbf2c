#include "internal/sonderclient/testing/tls_grpc_standin.h"

#include <utility>

#include "internal/net/certificates/cert_reader.h"
#include "internal/net/testing/test_certificate_authority.h"

namespace vocari {
namespace test {

std::unique_ptr<TlsGrpcStandin> TlsGrpcStandin::Start(std::string* error) {
  namespace net_test = vocari_client::net::test;
  auto ca = net_test::TestCertificateAuthority::Create(net_test::TestKeyType::kEcP256,
                                                       "Speech Stand-in Root", error);
  if (!ca)
    return nullptr;
  net_test::TestCertificate certificate;
  if (!ca->IssueServerCertificate({"127.0.0.1", "localhost"}, net_test::TestKeyType::kEcP256,
                                  &certificate, error)) {
    return nullptr;
  }
  std::unique_ptr<TlsGrpcStandin> result(new TlsGrpcStandin());
  result->ca_ = std::move(ca);
  result->standin_ = GrpcStandin::Start(certificate.certificate_path, certificate.key_path, error);
  if (!result->standin_)
    return nullptr;
  // Comes last, so a failed start never installs the test root.
  vocari_client::net::CertReader::SetRootCertificatesForTesting(result->ca_->certificate_pem());
  return result;
}

TlsGrpcStandin::TlsGrpcStandin() = default;

TlsGrpcStandin::~TlsGrpcStandin() {
  // The server stops while the CA, released after this body, still keeps its certificate files.
  standin_.reset();
  vocari_client::net::CertReader::ClearRootCertificatesForTesting();
}

}  // namespace test
}  // namespace vocari
