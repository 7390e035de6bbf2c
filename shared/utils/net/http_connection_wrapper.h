// Owns one HTTP connection and moves every delegate callback onto the owner's task
// runner, so that owners never see the connection's worker thread.
//
// The owner creates the wrapper on its sequence, drives the connection through
// connection(), and destroys the wrapper there; destruction closes the connection
// at once, and relayed callbacks still queued are then dropped. The owner
// (Delegate) is borrowed and must outlive the wrapper. Failures found while the
// connection is set up reach the owner as a relayed OnNetworkError, never inside
// the wrapper's constructor.
#ifndef SHARED_UTILS_NET_HTTP_CONNECTION_WRAPPER_H_
#define SHARED_UTILS_NET_HTTP_CONNECTION_WRAPPER_H_

#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/net/http/http_connection.h"

namespace vocari {

class HttpConnectionWrapper {
 public:
  // Receives the relayed callbacks on the owner's task runner; each gets the
  // wrapper first. There is no destruction callback at this level.
  class Delegate {
   public:
    virtual void OnHeaderResponse(HttpConnectionWrapper* wrapper, const std::string& headers) {}
    virtual void OnPartialResponse(HttpConnectionWrapper* wrapper, const std::string& data) {}
    virtual void OnCompleteResponse(HttpConnectionWrapper* wrapper, int http_status,
                                    const std::string& headers, const std::string& body) = 0;
    // The same result with the strings handed over, for an owner that keeps the
    // body; by default it forwards to OnCompleteResponse.
    virtual void OnCompleteResponseWithBody(HttpConnectionWrapper* wrapper, int http_status,
                                            std::string&& headers, std::string&& body) {
      OnCompleteResponse(wrapper, http_status, headers, body);
    }
    virtual void OnNetworkError(HttpConnectionWrapper* wrapper, int error_code,
                                const std::string& message) = 0;
    virtual ~Delegate() = default;
  };

  // Creates the connection with |factory| (borrowed). |id| is the owner's, read
  // back with id() to tell wrappers apart.
  HttpConnectionWrapper(int id, Delegate* delegate, vocari_client::net::HttpConnectionFactory* factory,
                        base::scoped_refptr<base::SequencedTaskRunner> task_runner);
  HttpConnectionWrapper(const HttpConnectionWrapper&) = delete;
  HttpConnectionWrapper& operator=(const HttpConnectionWrapper&) = delete;
  // Closes the connection.
  ~HttpConnectionWrapper();

  int id() const { return id_; }
  vocari_client::net::HttpConnection* connection() const { return connection_; }

 private:
  class RelayDelegate;

  void RelayHeaderResponse(const std::string& headers);
  void RelayPartialResponse(const std::string& data);
  void RelayCompleteResponse(int http_status, std::string headers, std::string body);
  void RelayNetworkError(int error_code, const std::string& message);

  const int id_;
  Delegate* const delegate_;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  RelayDelegate* relay_;  // Deletes itself once the connection is destroyed.
  vocari_client::net::HttpConnection* connection_;
  base::WeakPtrFactory<HttpConnectionWrapper> weak_factory_{this};  // Last member.
};

}  // namespace vocari

#endif  // SHARED_UTILS_NET_HTTP_CONNECTION_WRAPPER_H_
