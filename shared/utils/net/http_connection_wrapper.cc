/*
 * Turns connection callbacks, which may come from another thread, into tasks on the owner's
 * runner. The relay object receives each callback and posts it, bound to a weak pointer to the
 * wrapper; the wrapper's Relay methods then run on the owner's sequence and call the delegate.
 * Wrapper and relay have separate lifetimes: the wrapper ends when its owner destroys it, the
 * relay when the connection reports its own destruction.
 */
#include "shared/utils/net/http_connection_wrapper.h"

#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/location.h"

namespace vocari {

// Called on whatever thread the connection reports from; touches nothing but
// its task runner and posts.
class HttpConnectionWrapper::RelayDelegate : public vocari_client::net::HttpConnection::Delegate {
 public:
  RelayDelegate(base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                base::WeakPtr<HttpConnectionWrapper> wrapper)
      : task_runner_(std::move(task_runner)), wrapper_(std::move(wrapper)) {}

  // The string is copied into the task, since the caller's reference need not last until the task
  // runs.
  void OnHeaderResponse(const std::string& headers) override {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnHeaderResponse"),
                           base::BindOnce(&HttpConnectionWrapper::RelayHeaderResponse,
                                          wrapper_, headers));
  }
  void OnPartialResponse(const std::string& data) override {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnPartialResponse"),
                           base::BindOnce(&HttpConnectionWrapper::RelayPartialResponse,
                                          wrapper_, data));
  }
  void OnCompleteResponse(int http_status, const std::string& headers,
                          const std::string& body) override {
    // Copies the borrowed strings so that both forms of completion share one posting path.
    OnCompleteResponseWithBody(http_status, std::string(headers), std::string(body));
  }
  // The body moves into the posted task and on to the owner: no copy on the way.
  void OnCompleteResponseWithBody(int http_status, std::string&& headers,
                                  std::string&& body) override {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnCompleteResponse"),
                           base::BindOnce(&HttpConnectionWrapper::RelayCompleteResponse,
                                          wrapper_, http_status, std::move(headers),
                                          std::move(body)));
  }
  void OnNetworkError(int error_code, const std::string& message) override {
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("OnNetworkError"),
                           base::BindOnce(&HttpConnectionWrapper::RelayNetworkError, wrapper_,
                                          error_code, message));
  }
  void OnConnectionDestroyed() override {
    // Deleted on the owner's sequence, after anything this relay posted before.
    // The task owns the relay, so a task that never runs (a runner that has
    // stopped) frees it too.
    task_runner_->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("OnConnectionDestroyed"),
        base::BindOnce([](std::unique_ptr<RelayDelegate>) {}, std::unique_ptr<RelayDelegate>(this)));
  }

 private:
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  // Just copied into tasks here. It is tested on the owner's sequence when a task runs, the same
  // sequence that invalidates it.
  const base::WeakPtr<HttpConnectionWrapper> wrapper_;
};

HttpConnectionWrapper::HttpConnectionWrapper(
    int id, Delegate* delegate, vocari_client::net::HttpConnectionFactory* factory,
    base::scoped_refptr<base::SequencedTaskRunner> task_runner)
    : id_(id), delegate_(delegate), task_runner_(std::move(task_runner)) {
  // Made before the connection, which may report a failure while it is being created. The weak
  // factory is already initialized, as member initializers run before this body.
  relay_ = new RelayDelegate(task_runner_, weak_factory_.GetWeakPtr());
  connection_ = factory->Create(relay_);
}

HttpConnectionWrapper::~HttpConnectionWrapper() {
  // Close comes first and the pointer is dropped at once, so nothing can reach the connection
  // through it afterwards.
  if (connection_) connection_->Close();
  connection_ = nullptr;
  // Turns Relay tasks still in the queue into no-ops; the relay's own deletion task is not bound
  // to this pointer and still runs.
  weak_factory_.InvalidateWeakPtrs();
}

void HttpConnectionWrapper::RelayHeaderResponse(const std::string& headers) {
  delegate_->OnHeaderResponse(this, headers);
}

void HttpConnectionWrapper::RelayPartialResponse(const std::string& data) {
  delegate_->OnPartialResponse(this, data);
}

// Takes the strings by value so that the ones stored in the task can be moved on to the delegate.
void HttpConnectionWrapper::RelayCompleteResponse(int http_status, std::string headers,
                                                  std::string body) {
  delegate_->OnCompleteResponseWithBody(this, http_status, std::move(headers), std::move(body));
}

void HttpConnectionWrapper::RelayNetworkError(int error_code, const std::string& message) {
  delegate_->OnNetworkError(this, error_code, message);
}

}  // namespace vocari
