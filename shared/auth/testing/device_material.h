// Test support for runs against real components: device material for the reference
// auth provider (a test CA, a P-256 device certificate and its key as the
// attestation key, and the platform configuration naming them), and a driver for
// a mock-time owner runner whose HTTP connections answer from a real worker.
// Header-only; its users link net_testing.
#ifndef SHARED_AUTH_TESTING_DEVICE_MATERIAL_H_
#define SHARED_AUTH_TESTING_DEVICE_MATERIAL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/test/test_mock_time_task_runner.h"
#include "base/time/time.h"
#include "internal/net/testing/test_certificate_authority.h"

namespace vocari {
namespace test {

struct DeviceMaterial {
  std::unique_ptr<vocari_client::net::test::TestCertificateAuthority> ca;
  vocari_client::net::test::TestCertificate leaf;

  // Null, with the reason in |*error|, on failure.
  static std::unique_ptr<DeviceMaterial> Make(std::string* error) {
    using vocari_client::net::test::TestCertificateAuthority;
    using vocari_client::net::test::TestKeyType;
    auto material = std::make_unique<DeviceMaterial>();
    material->ca = TestCertificateAuthority::Create(TestKeyType::kEcP256, "Device Test CA", error);
    if (!material->ca) return nullptr;
    if (!material->ca->IssueServerCertificate({"device.test"}, TestKeyType::kEcP256,
                                              &material->leaf, error)) {
      return nullptr;
    }
    return material;
  }

  // The reference auth provider's configuration: |client_id|, the chain leaf
  // first, and the leaf's key as the attestation key.
  std::string ConfigText(const std::string& client_id) const {
    return "{\"platform_config\": {\"client_id\": \"" + client_id +
           "\", \"certificate_chain\": [\"" + leaf.certificate_path + "\", \"" +
           ca->certificate_path() + "\"], \"attestation_key_path\": \"" + leaf.key_path +
           "\"}}";
  }
};

// Runs what is due on |runner|, then moves it on by |step|, until |done| or until
// |bound| of real time has passed; between rounds it waits briefly for real
// workers (never for the runner's own timers).
inline bool DriveMockRunner(base::TestMockTimeTaskRunner* runner,
                            const std::function<bool()>& done, base::TimeDelta step,
                            base::TimeDelta bound) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(bound.InMilliseconds());
  while (std::chrono::steady_clock::now() < deadline) {
    runner->RunUntilIdle();
    if (done()) return true;
    if (!step.is_zero()) runner->FastForwardBy(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace test
}  // namespace vocari

#endif  // SHARED_AUTH_TESTING_DEVICE_MATERIAL_H_
