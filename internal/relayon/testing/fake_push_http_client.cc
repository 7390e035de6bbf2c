/*
 * Stands in for the network and the disk in tests. Send() queues a request with its callback, and
 * Respond() or FailTransport() later takes the oldest one off the queue and runs that callback
 * synchronously. The storage half keeps values in a map and treats an empty value as absent.
 */
#include "internal/relayon/testing/fake_push_http_client.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"

namespace vocari_client {
namespace relayon {
namespace test {

base::OnceClosure FakePushHttpClient::Send(const Request& request, ResponseCallback callback) {
  sent_.push_back(request);
  pending_.push_back(Pending{request, std::move(callback)});
  // The weak pointer makes a cancel that arrives after the client is destroyed do nothing.
  return base::BindOnce([](base::WeakPtr<FakePushHttpClient> self) {
    if (self) ++self->cancelled_count_;
  }, weak_factory_.GetWeakPtr());
}

void FakePushHttpClient::Respond(int status, const std::string& body) {
  CHECK(!pending_.empty());
  // Taken off the queue before the callback runs, so the callback may call Send() again without
  // disturbing this entry.
  Pending pending = std::move(pending_.front());
  pending_.pop_front();
  auto response = std::make_unique<Response>();
  response->status = status;
  response->status_text = status == 200 ? "OK" : "Status";
  response->body = body;
  std::move(pending.callback).Run(std::move(response));
}

void FakePushHttpClient::FailTransport(int error_code) {
  CHECK(!pending_.empty());
  Pending pending = std::move(pending_.front());
  pending_.pop_front();
  auto response = std::make_unique<Response>();
  response->error = RelayonError::Create(FROM_HERE, "RelayonHttpClient", "NetworkError",
                                         "error_code=" + std::to_string(error_code));
  std::move(pending.callback).Run(std::move(response));
}

bool MemoryPushStorage::Read(const std::string& key, std::string* value) {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty())
    return false;
  *value = it->second;
  return true;
}

bool MemoryPushStorage::Write(const std::string& key, const std::string& value) {
  // Counted before the refusal test, so refused writes and deletes are included.
  ++writes_;
  if (refuse_writes_)
    return false;
  values_[key] = value;
  return true;
}

// Going through Write() makes a delete refusable too; the key stays in the map with an empty
// value, which Read() reports as missing.
bool MemoryPushStorage::Delete(const std::string& key) {
  return Write(key, "");
}

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client
