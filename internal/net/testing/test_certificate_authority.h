// Test support: a throw-away certificate authority made with the `openssl`
// command line, and the server certificates it issues, for tests that run TLS
// against local peers.
//
// Keys are RSA 2048 or EC P-256, the smallest that Debian's OpenSSL accepts at
// its default security level. Everything lives in a private temporary directory
// that the authority removes when destroyed. Use from one test thread.
#ifndef INTERNAL_NET_TESTING_TEST_CERTIFICATE_AUTHORITY_H_
#define INTERNAL_NET_TESTING_TEST_CERTIFICATE_AUTHORITY_H_

#include <memory>
#include <string>
#include <vector>

namespace vocari_client {
namespace net {
namespace test {

enum class TestKeyType { kRsa2048, kEcP256 };

struct TestCertificate {
  std::string certificate_path;  // PEM certificate.
  std::string key_path;          // PEM private key, unencrypted.
  std::string certificate_pem;
};

class TestCertificateAuthority {
 public:
  // Makes a CA key and a self-signed CA certificate named |common_name|. Returns
  // null, with the openssl output in |*error|, on failure.
  static std::unique_ptr<TestCertificateAuthority> Create(TestKeyType key_type,
                                                          const std::string& common_name,
                                                          std::string* error);

  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;
  ~TestCertificateAuthority();

  // The CA certificate, to be trusted by the code under test.
  const std::string& certificate_pem() const { return ca_.certificate_pem; }
  const std::string& certificate_path() const { return ca_.certificate_path; }
  const std::string& directory() const { return directory_; }

  // Issues a server certificate for |names|: host names or IP literals, all in
  // the subject alternative names, the first also as common name. Valid for two
  // days from now.
  bool IssueServerCertificate(const std::vector<std::string>& names, TestKeyType key_type,
                              TestCertificate* out, std::string* error);

 private:
  explicit TestCertificateAuthority(std::string directory);

  // Writes |contents| to a new file of the directory; returns its path.
  std::string WriteFile(const std::string& name, const std::string& contents);
  std::string PathOf(const std::string& name);
  bool Openssl(const std::vector<std::string>& args, std::string* error);

  const std::string directory_;
  std::vector<std::string> files_;  // Every file made, removed with the directory.
  TestCertificate ca_;
  int issued_ = 0;
};

}  // namespace test
}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_TESTING_TEST_CERTIFICATE_AUTHORITY_H_
