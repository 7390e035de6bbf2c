// The library's built-in trust: public root certificates compiled into the
// library, and the reader that loads them into a TLS context.
//
// The TLS stream socket and the HTTP client's TLS set-up trust these roots only,
// never the system store. Both bundles are generated at build time from the
// system's CA bundle.
#ifndef INTERNAL_NET_CERTIFICATES_CERT_READER_H_
#define INTERNAL_NET_CERTIFICATES_CERT_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's types, declared here so that this header does not pull OpenSSL in.
struct ssl_ctx_st;
struct x509_st;
struct x509_store_st;

namespace vocari_client {
namespace net {

// PEM text of the root bundle of the push connection and the HTTP client. Each
// certificate is preceded by a comment line naming its subject. Static data.
std::string_view GetRootCertificatesPem();

// PEM text of the root bundle of the speech-service gRPC channel. Static data.
std::string_view GetGrpcRootCertificatesPem();

// The roots the gRPC channel is to trust: the test seam's text while it is set
// (see CertReader::SetRootCertificatesForTesting), else the built-in gRPC bundle.
// gRPC takes root text rather than a store, so this is its view of the seam.
// Thread-safe.
std::string GetTrustedGrpcRootCertificatesPem();

// Changes each time the test seam is set or cleared, so that whatever was built from
// the trusted roots can tell whether it is still current; constant in production.
// Thread-safe.
size_t TrustedRootsVersion();

// Parses the root bundle once and adds its certificates to TLS contexts. Owned
// by its user (one per connection or HTTP handle); not thread-safe, but distinct
// readers may live on distinct threads.
//
// Failures are logged: "Could not load any root certificates" when the bundle
// yields none, in which case AddRootCertificates() returns false.
class CertReader {
 public:
  // Reads the root bundle (or the test override, see below).
  CertReader();
  CertReader(const CertReader&) = delete;
  CertReader& operator=(const CertReader&) = delete;
  ~CertReader();

  // Adds every certificate to the context's certificate store. True when at
  // least one was added.
  bool AddRootCertificates(ssl_ctx_st* context);

  // Number of certificates parsed from the bundle.
  size_t certificate_count() const { return certificates_.size(); }
  // The |index|-th certificate, owned by the reader.
  x509_st* certificate(size_t index) const { return certificates_.at(index); }

  // Test-only trust seam: while set, readers created afterwards and the shared
  // store (see below) read |pem| instead of the built-in bundle, so tests can
  // trust a local test CA. Setting or clearing it drops the shared store, which
  // the next user rebuilds from the new source. Production code never calls
  // these. Thread-safe.
  static void SetRootCertificatesForTesting(std::string pem);
  static void ClearRootCertificatesForTesting();

 private:
  std::vector<x509_st*> certificates_;  // Owned.
};

// The process's root store, built from the bundle (or the test seam) by the
// first caller and shared read-only by every TLS context after it, so a connect
// does not parse the bundle again. Thread-safe. Returns a new reference that the
// caller releases with X509_STORE_free (SSL_CTX_set1_cert_store takes one of its
// own), or null when no certificate could be loaded (logged as CertReader does).
// Users must not add to or change the store.
x509_store_st* AcquireSharedRootStore();

// How many times the shared store has been built in this process.
size_t SharedRootStoreBuildCountForTesting();

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_CERTIFICATES_CERT_READER_H_
