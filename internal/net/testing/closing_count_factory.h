// Wraps another HTTP connection factory and counts the connections it made that have
// been closed, so a test knows when its one-shot requests have delivered their replies
// and ended. Header-only; the count may be read from any thread.
#ifndef INTERNAL_NET_TESTING_CLOSING_COUNT_FACTORY_H_
#define INTERNAL_NET_TESTING_CLOSING_COUNT_FACTORY_H_

#include <atomic>
#include <string>

#include "internal/net/http/http_connection.h"

namespace vocari_client {
namespace net {
namespace test {

class ClosingCountFactory : public HttpConnectionFactory {
 public:
  // |inner| is borrowed and outlives this factory.
  explicit ClosingCountFactory(HttpConnectionFactory* inner) : inner_(inner) {}
  HttpConnection* Create(HttpConnection::Delegate* delegate) override {
    return inner_->Create(new Counter(delegate, &closed_));
  }
  int closed() const { return closed_.load(); }

 private:
  class Counter : public HttpConnection::Delegate {
   public:
    Counter(HttpConnection::Delegate* inner, std::atomic<int>* closed)
        : inner_(inner), closed_(closed) {}
    void OnHeaderResponse(const std::string& h) override { inner_->OnHeaderResponse(h); }
    void OnPartialResponse(const std::string& d) override { inner_->OnPartialResponse(d); }
    void OnCompleteResponse(int s, const std::string& h, const std::string& b) override {
      inner_->OnCompleteResponse(s, h, b);
    }
    void OnNetworkError(int c, const std::string& m) override { inner_->OnNetworkError(c, m); }
    void OnConnectionDestroyed() override {
      inner_->OnConnectionDestroyed();
      ++*closed_;
      delete this;
    }

   private:
    HttpConnection::Delegate* const inner_;
    std::atomic<int>* const closed_;
  };

  HttpConnectionFactory* const inner_;
  std::atomic<int> closed_{0};
};

}  // namespace test
}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_TESTING_CLOSING_COUNT_FACTORY_H_
