// Test support: a PushHttpClient that records each request and keeps its callback
// until the test answers it, plus an in-memory PushStorage. Use on one thread.
#ifndef INTERNAL_RELAYON_TESTING_FAKE_PUSH_HTTP_CLIENT_H_
#define INTERNAL_RELAYON_TESTING_FAKE_PUSH_HTTP_CLIENT_H_

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "internal/relayon/push_http_client.h"
#include "internal/relayon/push_storage.h"

namespace vocari_client {
namespace relayon {
namespace test {

class FakePushHttpClient : public PushHttpClient {
 public:
  struct Pending {
    Request request;
    ResponseCallback callback;
  };

  FakePushHttpClient() = default;
  ~FakePushHttpClient() override = default;

  // PushHttpClient:
  // The returned closure counts a cancel; the request stays pending, so a test
  // can still answer it as a reply already on its way.
  base::OnceClosure Send(const Request& request, ResponseCallback callback) override;

  // Every request sent so far, oldest first.
  const std::vector<Request>& sent() const { return sent_; }
  size_t pending_count() const { return pending_.size(); }
  const Request& next_pending() const { return pending_.front().request; }
  // How many sent requests were cancelled through their closure.
  int cancelled_count() const { return cancelled_count_; }

  // Answers the oldest unanswered request with an HTTP reply.
  void Respond(int status, const std::string& body);
  // Answers it with a transport failure ("RelayonHttpClient" / "NetworkError").
  void FailTransport(int error_code = -102);

 private:
  std::vector<Request> sent_;
  std::deque<Pending> pending_;
  int cancelled_count_ = 0;
  base::WeakPtrFactory<FakePushHttpClient> weak_factory_{this};  // Last member.
};

// A PushStorage in memory; a write can be refused to show a failing disk.
class MemoryPushStorage : public PushStorage {
 public:
  bool Read(const std::string& key, std::string* value) override;
  bool Write(const std::string& key, const std::string& value) override;
  bool Delete(const std::string& key) override;

  std::map<std::string, std::string>& values() { return values_; }
  void set_refuse_writes(bool refuse) { refuse_writes_ = refuse; }
  int writes() const { return writes_; }

 private:
  std::map<std::string, std::string> values_;
  bool refuse_writes_ = false;
  int writes_ = 0;
};

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_TESTING_FAKE_PUSH_HTTP_CLIENT_H_
