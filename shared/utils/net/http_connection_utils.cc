/*
 * Sends one HTTP request per call and hands the outcome to a callback. Each send creates a heap
 * object that owns the connection wrapper and the callback and that nobody else deletes. It ends
 * itself after a reply or a network error, through the cancel closure, or when the thread's
 * message loop goes away. These paths share the calling sequence, so they need no lock, and
 * whichever comes first shuts out the others.
 */
#include "shared/utils/net/http_connection_utils.h"

#include <memory>

#include "base/bind.h"
#include "base/logging.h"
#include "base/memory/weak_ptr.h"
#include "base/message_loop/loop_destruction_observer.h"
#include "base/strings/string_split.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "shared/utils/net/http_connection_wrapper.h"

namespace vocari {
namespace {

// Owns one wrapper and the completion callback, and deletes itself once the
// callback has run. Lives on the calling sequence; when that thread's loop ends
// first, it closes the connection (joining its worker) and goes without an answer,
// so no transfer outlives the thread that asked for it.
class OneShotHttpRequest : public HttpConnectionWrapper::Delegate,
                           public base::LoopDestructionObserver {
 public:
  OneShotHttpRequest(const HttpRequest& request, const std::string& authorization,
                     HttpResponseCallback callback)
      : callback_(std::move(callback)) {
    // The result is remembered so that the destructor removes the observer only if one was added.
    observing_loop_ = base::AddLoopDestructionObserver(this);
    // Passing the current sequence's runner brings the wrapper's reports back to this thread,
    // where the object may delete itself.
    wrapper_ = std::make_unique<HttpConnectionWrapper>(
        0, this, request.factory, base::SequencedTaskRunnerHandle::Get());
    vocari_client::net::HttpConnection* connection = wrapper_->connection();
    connection->SetRequest(request.url, request.method);
    if (request.content_length > 0) {
      connection->AddHeader("Content-length", std::to_string(request.content_length));
    }
    if (!authorization.empty()) connection->AddHeader("Authorization", authorization);
    connection->SetLimits(OneShotRequestLimits(request.max_response_bytes, request.timeout));
    for (const auto& header : request.headers) connection->AddHeader(header.first, header.second);
    if (!request.body.empty()) {
      connection->SetUploadContent(request.body, request.content_type);
      VLOG(4) << "Started sending request to: " << request.url
              << ", size: " << request.body.size();
    }
    // Comes last, because the request, headers, limits and body must be in place before the
    // transfer begins.
    connection->Start();
  }

  base::OnceClosure GetCancelClosure() {
    // Bound to a weak pointer, so the closure does not keep the object alive and turns into a
    // no-op when it goes. Weak pointers are tied to their sequence, which is why the closure must
    // run on the calling thread.
    return base::BindOnce(&OneShotHttpRequest::Cancel, weak_factory_.GetWeakPtr());
  }

  void OnCompleteResponse(HttpConnectionWrapper* wrapper, int http_status,
                          const std::string& headers, const std::string& body) override {
    // Copies both strings, so that replies delivered by reference and by move share one path.
    OnCompleteResponseWithBody(wrapper, http_status, std::string(headers), std::string(body));
  }

  void OnCompleteResponseWithBody(HttpConnectionWrapper* wrapper, int http_status,
                                  std::string&& headers, std::string&& body) override {
    VLOG(4) << "HttpComplete: " << http_status << ": " << body.size();
    HttpResponse response;
    response.http_status = http_status;
    for (const std::string& line :
         base::SplitString(headers, "\n", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
      const std::vector<std::string> parts =
          base::SplitString(line, ":", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
      // A line is stored when it splits into exactly two parts: "Content-Type: text/html" does,
      // while a status line such as "HTTP/1.1 200 OK" gives one part and is passed over. A
      // repeated name keeps its last value.
      if (parts.size() == 2) response.headers[parts[0]] = parts[1];
    }
    response.body = std::move(body);
    Finish(std::move(response));
  }

  void OnNetworkError(HttpConnectionWrapper* wrapper, int error_code,
                      const std::string& message) override {
    VLOG(4) << "Error: " << error_code << ", " << message;
    HttpResponse response;
    response.network_error_code = error_code;
    // Tells a failed exchange apart from the struct's default of 0 and from real HTTP statuses.
    response.http_status = -1;
    response.body = message;
    Finish(std::move(response));
  }

 private:
  ~OneShotHttpRequest() override {
    // The loop would otherwise keep a pointer to a deleted object and call it when it ends.
    if (observing_loop_) base::RemoveLoopDestructionObserver(this);
  }

  // Destroys the callback unrun. Finish invalidates the weak pointers first, so this cannot delete
  // an object that is already finishing.
  void Cancel() { delete this; }

  void Finish(HttpResponse response) {
    // The callback may run the cancel closure; the request is finishing already.
    weak_factory_.InvalidateWeakPtrs();
    // The object must still exist while the callback runs, as it is deleted just below; no member
    // may be used after that.
    std::move(callback_).Run(std::move(response));
    delete this;  // Destroys the wrapper, which closes the connection.
  }

  // base::LoopDestructionObserver:
  void WillDestroyCurrentMessageLoop() override {
    observing_loop_ = false;  // No longer registered.
    // Not the URL: a query string can carry a credential.
    LOG(WARNING) << "Abandoning an unanswered HTTP request: its thread is ending.";
    // Frees the callback and joins the connection's worker while still on the thread that made the
    // request.
    delete this;
  }

  HttpResponseCallback callback_;
  bool observing_loop_ = false;
  // Holds a raw pointer to this object as its delegate, so it must not outlive it.
  std::unique_ptr<HttpConnectionWrapper> wrapper_;
  // Being last, it is destroyed first, so a cancel closure run while the callback or wrapper is
  // being destroyed finds no object.
  base::WeakPtrFactory<OneShotHttpRequest> weak_factory_{this};  // Last member.
};

}  // namespace

vocari_client::net::HttpConnection::Limits OneShotRequestLimits(size_t max_response_bytes,
                                                               base::TimeDelta timeout) {
  vocari_client::net::HttpConnection::Limits limits;
  limits.max_body_bytes = max_response_bytes;
  limits.total_timeout = timeout;
  return limits;
}

// After a network error this prints status -1 and the error message in the body's place; the error
// code itself is not printed.
std::ostream& operator<<(std::ostream& out, const HttpResponse& response) {
  out << "HTTP status: " << response.http_status << "\nheaders:\n";
  for (const auto& header : response.headers) out << header.first << ": " << header.second << "\n";
  out << "\nresponse:\n" << response.body;
  return out;
}

base::OnceClosure SendHttpRequest(const HttpRequest& request, HttpResponseCallback callback) {
  // The object is not stored because it deletes itself. The answer arrives as a later task on this
  // sequence, so the object still exists when GetCancelClosure is called.
  return (new OneShotHttpRequest(request, std::string(), std::move(callback)))->GetCancelClosure();
}

base::OnceClosure SendHttpRequestWithBearerToken(const HttpRequest& request,
                                                 const std::string& token,
                                                 HttpResponseCallback callback) {
  // An empty token becomes an empty authorization string, for which the constructor adds no
  // header; "abc" becomes "Bearer abc".
  return (new OneShotHttpRequest(request, token.empty() ? std::string() : "Bearer " + token,
                                 std::move(callback)))
      ->GetCancelClosure();
}

}  // namespace vocari
