// Test support: the push service stood in for on loopback, for tests that run the
// real push dispatcher and its client. Start makes a throw-away CA (trusted through
// the certificate seam while the stand-ins live) with a certificate for "127.0.0.1",
// starts the check-in/registration stand-in and the Kestrel service with its login
// registered, and makes a temporary directory whose "network_state" file reads
// CONNECTED. Destruction stops the stand-ins, clears the seam and removes the
// directory. Also: a platform bundle of real file and network providers over that
// directory. Used on the test's thread.
#ifndef INTERNAL_TIDEWIRE_TESTING_PUSH_STAND_INS_H_
#define INTERNAL_TIDEWIRE_TESTING_PUSH_STAND_INS_H_

#include <functional>
#include <memory>
#include <string>

#include "base/test/task_environment.h"
#include "base/time/time.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/net/network_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/relayon/testing/kestrel_test_server.h"
#include "internal/relayon/testing/push_service_stand_in.h"
#include "internal/vocari/config/config_string.h"

namespace vocari_client {
namespace test {

class PushStandIns {
 public:
  // Null, with the reason in |*error|, when a stand-in cannot start. |name| names the
  // CA and the temporary directory.
  static std::unique_ptr<PushStandIns> Start(const std::string& name, std::string* error);
  PushStandIns(const PushStandIns&) = delete;
  PushStandIns& operator=(const PushStandIns&) = delete;
  ~PushStandIns();

  // The temporary directory, without a trailing "/".
  const std::string& dir() const { return dir_; }
  // The server certificate for "127.0.0.1", for further loopback servers of the test.
  const net::test::TestCertificate& certificate() const { return certificate_; }
  relayon::test::PushServiceStandIn* push_service() const { return push_service_.get(); }
  relayon::test::KestrelService* kestrel() const { return kestrel_.get(); }
  // Check-in, registration and the Kestrel host and port, pointed at the stand-ins.
  UserConfig::PushServerOverrides overrides() const;
  // Trusts |pem| (one or more PEM certificates) besides the stand-ins' CA.
  void TrustAlso(const std::string& pem);

 private:
  PushStandIns() = default;

  std::unique_ptr<net::test::TestCertificateAuthority> ca_;
  net::test::TestCertificate certificate_;
  std::unique_ptr<relayon::test::PushServiceStandIn> push_service_;
  std::unique_ptr<relayon::test::KestrelService> kestrel_;
  std::string dir_;
};

// A platform bundle with a real file provider rooted at |dir| + "/root/" and a real
// network provider reading |dir| + "/network_state"; the auth provider is the one
// set (none at first), the others are absent.
class FilesAndNetworkPlatform : public vocari::PlatformApi {
 public:
  explicit FilesAndNetworkPlatform(const std::string& dir);

  void set_auth_provider(vocari::AuthProvider* auth_provider) { auth_provider_ = auth_provider; }

  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return auth_provider_; }
  vocari::FileProvider* GetFileProvider() override { return &files_; }
  vocari::NetworkProvider* GetNetworkProvider() override { return &network_; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  vocari::FileProviderImpl files_;
  vocari::NetworkProviderImpl network_;
  vocari::AuthProvider* auth_provider_ = nullptr;
};

// Runs |env|'s tasks until |condition| holds, looking every few milliseconds (the
// stand-ins answer from threads of their own); false when |bound| of real time
// passed first.
bool RunUntil(base::test::TaskEnvironment& env, const std::function<bool()>& condition,
              base::TimeDelta bound = base::Seconds(30));

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_TIDEWIRE_TESTING_PUSH_STAND_INS_H_
