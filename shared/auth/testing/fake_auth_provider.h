// Test support: an AuthProvider that makes no keys and signs nothing. Its JWTs
// are marker texts, its keys are names it hands out and remembers. It answers
// inside the call or, in the other-thread mode, from a thread of its own, and
// can hold answers back until the test releases them. Every call is recorded.
//
// Any thread may call it; the recorded calls are read from the test thread.
#ifndef SHARED_AUTH_TESTING_FAKE_AUTH_PROVIDER_H_
#define SHARED_AUTH_TESTING_FAKE_AUTH_PROVIDER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "contrib/platform/auth_provider.h"
#include "shared/auth/testing/answer_queue.h"

namespace vocari {
namespace test {

// Claims as comparable pairs.
using ClaimList = std::vector<std::pair<std::string, std::string>>;

class FakeAuthProvider : public AuthProvider {
 public:
  using AnswerMode = AnswerQueue::Mode;

  struct Call {
    std::string data;  // The auth code, or the key id of an assertion.
    ClaimList claims;
  };

  explicit FakeAuthProvider(std::string client_id = "client-1");
  ~FakeAuthProvider() override;

  // Starts or stops the answering thread.
  void set_answer_mode(AnswerMode mode);
  // The statuses of the next answers; non-zero answers with empty texts.
  void set_attestation_status(int status);
  void set_assertion_status(int status);
  // While set, answers wait until ReleaseHeldAnswers.
  void set_hold_answers(bool hold);
  void ReleaseHeldAnswers();
  // Returns once every answer given to the answering thread has been delivered.
  void Flush();

  std::vector<Call> attestation_calls() const;
  std::vector<Call> assertion_calls() const;
  std::vector<std::string> removed_keys() const;
  // Keys made and not removed.
  std::set<std::string> live_keys() const;
  // Every JWT handed out; each contains "MARKER-JWT".
  std::vector<std::string> issued_jwts() const;

  // AuthProvider:
  std::string GetClientId() override;
  std::vector<std::string> GetClientCertificateChain() override;
  std::string GetLeafCertificateThumbprint() override;
  void CreateCredentialAttestationJwt(const std::string& content,
                                      const std::vector<Claim>& claims,
                                      AttestationJwtCallback done) override;
  void CreateCredentialAssertionJwt(const std::string& key_identifier,
                                    const std::vector<Claim>& claims,
                                    JwtCallback done) override;
  void CreateDeviceAttestationJwt(const std::vector<Claim>& claims, JwtCallback done) override;
  void RemoveCredentialKey(const std::string& key_identifier) override;
  void RemoveAllCredentialKeys() override;

 private:
  const std::string client_id_;
  AnswerQueue answers_;
  mutable std::mutex lock_;
  int attestation_status_ = 0;
  int assertion_status_ = 0;
  int next_key_ = 0;  // Keys are "key-1", "key-2", ...
  int next_jwt_ = 0;
  std::vector<Call> attestation_calls_;
  std::vector<Call> assertion_calls_;
  std::vector<std::string> removed_keys_;
  std::set<std::string> live_keys_;
  std::vector<std::string> issued_jwts_;
};

}  // namespace test
}  // namespace vocari

#endif  // SHARED_AUTH_TESTING_FAKE_AUTH_PROVIDER_H_
