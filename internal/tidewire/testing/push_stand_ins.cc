/*
 * Start builds the fixture in dependency order, certificates first, then the two services, then
 * the directory, and stops at the first failure. overrides turns the running services' addresses
 * into client configuration, and FilesAndNetworkPlatform, given the same directory, reads the
 * network_state file that Start writes. RunUntil lets a test wait on the services' real threads.
 */
#include "internal/tidewire/testing/push_stand_ins.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/net/certificates/cert_reader.h"
#include "shared/utils/scrambled_blob/scrambled_blob.h"

namespace vocari_client {
namespace test {

std::unique_ptr<PushStandIns> PushStandIns::Start(const std::string& name, std::string* error) {
  // The push store is scrambled; any key serves a test.
  if (!vocari::ScrambledBlobKey::IsSet()) vocari::ScrambledBlobKey::Set("push stand-in key");
  // The constructor is private, so make_unique cannot be used. From here on, each early return
  // runs the destructor, which copes with null services and an empty dir_.
  std::unique_ptr<PushStandIns> stand_ins(new PushStandIns());
  stand_ins->ca_ =
      net::test::TestCertificateAuthority::Create(net::test::TestKeyType::kEcP256, name, error);
  if (!stand_ins->ca_) return nullptr;
  if (!stand_ins->ca_->IssueServerCertificate({"127.0.0.1"}, net::test::TestKeyType::kEcP256,
                                              &stand_ins->certificate_, error)) {
    return nullptr;
  }
  net::CertReader::SetRootCertificatesForTesting(stand_ins->ca_->certificate_pem());
  const net::test::TestCertificate& cert = stand_ins->certificate_;
  stand_ins->push_service_ =
      relayon::test::PushServiceStandIn::Start(cert.certificate_path, cert.key_path, error);
  if (!stand_ins->push_service_) return nullptr;
  stand_ins->kestrel_ =
      relayon::test::KestrelService::Start(cert.certificate_path, cert.key_path, 60000, error);
  if (!stand_ins->kestrel_) return nullptr;
  stand_ins->kestrel_->AddCredentials(stand_ins->push_service_->login_id(),
                                      stand_ins->push_service_->login_token());

  // mkdtemp needs the six X's at the end and rewrites them in place, so pattern itself becomes the
  // directory's path; the name "my test" gives a last part starting "my_test_".
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "_XXXXXX")).string();
  for (char& c : pattern) {
    if (c == ' ') c = '_';
  }
  if (!mkdtemp(pattern.data())) {
    *error = "cannot make a temporary directory";
    return nullptr;
  }
  stand_ins->dir_ = pattern;
  std::ofstream(stand_ins->dir_ + "/network_state") << "CONNECTED\n";
  return stand_ins;
}

PushStandIns::~PushStandIns() {
  kestrel_.reset();
  push_service_.reset();
  net::CertReader::ClearRootCertificatesForTesting();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

UserConfig::PushServerOverrides PushStandIns::overrides() const {
  UserConfig::PushServerOverrides overrides;
  overrides.checkin_url.Set(push_service_->checkin_url());
  overrides.registration_url.Set(push_service_->registration_url());
  overrides.kestrel_host.Set("127.0.0.1");
  overrides.kestrel_port.Set(kestrel_->port());
  return overrides;
}

void PushStandIns::TrustAlso(const std::string& pem) {
  net::CertReader::SetRootCertificatesForTesting(ca_->certificate_pem() + "\n" + pem);
}

// The directory is pasted into the JSON text unescaped, so it must hold no quote or backslash.
FilesAndNetworkPlatform::FilesAndNetworkPlatform(const std::string& dir)
    : files_(R"({"platform_config":{"root_path":")" + dir + R"(/root/"}})"),
      network_(R"({"platform_config": {"connection_status_path": ")" + dir +
                   R"(/network_state"}})",
               nullptr) {}

bool RunUntil(base::test::TaskEnvironment& env, const std::function<bool()>& condition,
              base::TimeDelta bound) {
  // The deadline uses the real steady clock, since the services answer in real time even if env
  // runs on mock time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(bound.InMilliseconds());
  while (std::chrono::steady_clock::now() < deadline) {
    env.RunUntilIdle();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look counts a condition met during the final sleep; with a bound of zero it is the only
  // look, and no tasks are run.
  return condition();
}

}  // namespace test
}  // namespace vocari_client
