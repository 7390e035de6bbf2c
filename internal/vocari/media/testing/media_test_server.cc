/*
 * Brings up the server in stages inside Start: a CA, a certificate issued from it, nginx running
 * with that certificate, trust in the CA, then the client factory. A stage that fails returns
 * null, and the half-built object cleans up through its destructor. The access log links the two
 * halves: nginx writes it, and ServedPaths parses it afresh on each call.
 */
#include "internal/vocari/media/testing/media_test_server.h"

#include <fstream>

#include "internal/net/certificates/cert_reader.h"

namespace vocari_client {
namespace media {
namespace test {

// static
std::unique_ptr<MediaTestServer> MediaTestServer::Start(
    const std::vector<std::pair<std::string, std::string>>& files, const std::string& slow_rate,
    std::string* error) {
  std::unique_ptr<MediaTestServer> server(new MediaTestServer());
  server->authority_ = net::test::TestCertificateAuthority::Create(
      net::test::TestKeyType::kEcP256, "Vocari Media Test CA", error);
  if (!server->authority_) return nullptr;
  net::test::TestCertificate certificate;
  if (!server->authority_->IssueServerCertificate({"localhost", "127.0.0.1"},
                                                  net::test::TestKeyType::kEcP256, &certificate,
                                                  error)) {
    return nullptr;
  }
  net::test::NginxServer::Options options;
  options.certificate_path = certificate.certificate_path;
  options.key_path = certificate.key_path;
  // The rate is pasted into the configuration as it stands, so "64k" becomes "limit_rate 64k;".
  // With limit_rate_after 0 the throttling starts at the first byte.
  options.server_directives = "    location /slow/ { alias $root/; limit_rate " + slow_rate +
                              "; limit_rate_after 0; }\n"
                              "    access_log $root/../logs/access.log;\n";
  options.files = files;
  server->nginx_ = net::test::NginxServer::Start(options, error);
  if (!server->nginx_) return nullptr;
  // Trust is installed only once nginx runs, so a non-null nginx_ also tells the destructor that
  // there are root certificates to clear.
  net::CertReader::SetRootCertificatesForTesting(server->authority_->certificate_pem());
  server->power_manager_ = std::make_unique<PowerManager>(nullptr);
  server->power_ = std::make_unique<PowerTaskRunnerFactory>(server->power_manager_.get());
  server->factory_ = std::make_unique<net::CurlHttpConnectionFactory>(server->power_.get());
  return server;
}

MediaTestServer::~MediaTestServer() {
  // The factory goes first, while the server and the trusted CA it works with still exist.
  factory_.reset();
  if (nginx_) net::CertReader::ClearRootCertificatesForTesting();
  nginx_.reset();
}

std::vector<std::string> MediaTestServer::ServedPaths() const {
  std::vector<std::string> paths;
  std::ifstream log(nginx_->prefix() + "/logs/access.log");
  std::string line;
  // nginx logs a request when it ends, so a response still streaming has no line yet. Lines
  // without a complete quoted request are skipped.
  while (std::getline(log, line)) {
    // ... "GET /path HTTP/1.1" ...: the second word of the quoted request line.
    const size_t open = line.find('"');
    if (open == std::string::npos) continue;
    const size_t first = line.find(' ', open);
    if (first == std::string::npos) continue;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    // Counted from the quote in "GET /a.mp3 HTTP/1.1", first is 4 and second is 11, so 6
    // characters from 5 on give /a.mp3.
    paths.push_back(line.substr(first + 1, second - first - 1));
  }
  return paths;
}

std::string MediaTestServer::Url(const std::string& path) const {
  return nginx_->Url(false, "127.0.0.1", path);
}

}  // namespace test
}  // namespace media
}  // namespace vocari_client
