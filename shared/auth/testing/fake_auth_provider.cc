/*
 * Answers credential JWT requests with numbered marker texts and keeps a log of what it was asked
 * and what it gave out. A request for a credential JWT records its arguments and settles its
 * result under the lock, then hands the callback to the answer queue, which decides when and where
 * it runs. One mutex guards the logs, statuses and counters; the queue has its own, and no
 * callback runs while the provider's is held.
 */
#include "shared/auth/testing/fake_auth_provider.h"

#include <utility>


namespace vocari {
namespace test {

namespace {

ClaimList ToList(const std::vector<Claim>& claims) {
  ClaimList list;
  for (const Claim& claim : claims) list.emplace_back(claim.name, claim.value);
  return list;
}

}  // namespace

FakeAuthProvider::FakeAuthProvider(std::string client_id) : client_id_(std::move(client_id)) {}

FakeAuthProvider::~FakeAuthProvider() = default;

void FakeAuthProvider::set_answer_mode(AnswerMode mode) { answers_.set_mode(mode); }

// Read when a JWT is requested, not when the answer is delivered, so a change leaves answers
// already held as they were.
void FakeAuthProvider::set_attestation_status(int status) {
  std::lock_guard<std::mutex> hold(lock_);
  attestation_status_ = status;
}

void FakeAuthProvider::set_assertion_status(int status) {
  std::lock_guard<std::mutex> hold(lock_);
  assertion_status_ = status;
}

void FakeAuthProvider::set_hold_answers(bool hold) { answers_.set_hold(hold); }

void FakeAuthProvider::ReleaseHeldAnswers() { answers_.Release(); }

void FakeAuthProvider::Flush() { answers_.Flush(); }

std::vector<FakeAuthProvider::Call> FakeAuthProvider::attestation_calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return attestation_calls_;
}

std::vector<FakeAuthProvider::Call> FakeAuthProvider::assertion_calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return assertion_calls_;
}

std::vector<std::string> FakeAuthProvider::removed_keys() const {
  std::lock_guard<std::mutex> hold(lock_);
  return removed_keys_;
}

std::set<std::string> FakeAuthProvider::live_keys() const {
  std::lock_guard<std::mutex> hold(lock_);
  return live_keys_;
}

std::vector<std::string> FakeAuthProvider::issued_jwts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return issued_jwts_;
}

std::string FakeAuthProvider::GetClientId() { return client_id_; }

std::vector<std::string> FakeAuthProvider::GetClientCertificateChain() { return {}; }

std::string FakeAuthProvider::GetLeafCertificateThumbprint() { return std::string(); }

void FakeAuthProvider::CreateCredentialAttestationJwt(const std::string& content,
                                                      const std::vector<Claim>& claims,
                                                      AttestationJwtCallback done) {
  int status;
  std::string jwt, key;
  {
    std::lock_guard<std::mutex> hold(lock_);
    attestation_calls_.push_back({content, ToList(claims)});
    status = attestation_status_;
    if (status == 0) {
      // Keys count separately, while both kinds of JWT share one counter: an attestation followed
      // by an assertion on a new provider gives key-1, attestation.MARKER-JWT-1.sig and
      // assertion.MARKER-JWT-2.sig. A failed request uses up no number.
      key = "key-" + std::to_string(++next_key_);
      jwt = "attestation.MARKER-JWT-" + std::to_string(++next_jwt_) + ".sig";
      live_keys_.insert(key);
      issued_jwts_.push_back(jwt);
    }
  }
  // std::function needs a copyable callable, so the lambda holds the callback through a shared
  // pointer. The texts are copied in because the answer may run after this call returns.
  auto shared = std::make_shared<AttestationJwtCallback>(std::move(done));
  answers_.Answer([shared, status, jwt, key] { shared->RunOnce(status, jwt, key); });
}

void FakeAuthProvider::CreateCredentialAssertionJwt(const std::string& key_identifier,
                                                    const std::vector<Claim>& claims,
                                                    JwtCallback done) {
  int status;
  std::string jwt;
  {
    std::lock_guard<std::mutex> hold(lock_);
    assertion_calls_.push_back({key_identifier, ToList(claims)});
    status = assertion_status_;
    if (status == 0) {
      jwt = "assertion.MARKER-JWT-" + std::to_string(++next_jwt_) + ".sig";
      issued_jwts_.push_back(jwt);
    }
  }
  auto shared = std::make_shared<JwtCallback>(std::move(done));
  answers_.Answer([shared, status, jwt] { shared->RunOnce(status, jwt); });
}

// Fails inside the call, whatever the answer mode or hold, because it does not go through the
// queue.
void FakeAuthProvider::CreateDeviceAttestationJwt(const std::vector<Claim>&, JwtCallback done) {
  done.RunOnce(kJwtFailed, std::string());
}

void FakeAuthProvider::RemoveCredentialKey(const std::string& key_identifier) {
  std::lock_guard<std::mutex> hold(lock_);
  // Recorded even for an unknown or already removed key, so the list can hold repeats.
  removed_keys_.push_back(key_identifier);
  live_keys_.erase(key_identifier);
}

// Clears the live keys without adding to removed_keys_; key numbers go on from where they were.
void FakeAuthProvider::RemoveAllCredentialKeys() {
  std::lock_guard<std::mutex> hold(lock_);
  live_keys_.clear();
}

}  // namespace test
}  // namespace vocari
