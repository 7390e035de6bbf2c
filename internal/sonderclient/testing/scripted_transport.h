// Test support: an in-process Transport whose events the test drives by hand, and
// a factory that makes them and keeps track of the live ones. Nothing touches the
// network; everything runs on the test's thread (the transport's user thread).
#ifndef INTERNAL_SONDERCLIENT_TESTING_SCRIPTED_TRANSPORT_H_
#define INTERNAL_SONDERCLIENT_TESTING_SCRIPTED_TRANSPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/sonderclient/proto/sonder.pb.h"
#include "internal/sonderclient/transport/transport.h"

namespace vocari {
namespace test {

class ScriptedTransportFactory;

class ScriptedTransport : public Transport {
 public:
  struct Sent {
    speech::sonder::SonderRequest request;
    bool is_first = false;
    bool is_last = false;
  };

  ScriptedTransport(StreamHandler* handler, std::string address, std::string token,
                    ScriptedTransportFactory* factory = nullptr);
  ~ScriptedTransport() override;

  // Events as a concrete transport would report them.
  void Respond(const speech::sonder::SonderResponse& response) { OnResponse(response); }
  void RespondStatus(speech::sonder::SonderStatus status);
  void ConnectionUp() { OnConnectionUp(); }
  void Retry() { OnRetry(); }
  void Error(const std::string& code, const std::string& message) { OnHttpError(code, message); }

  int start_count() const { return start_count_; }
  const std::vector<Sent>& sent() const { return sent_; }
  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }

 private:
  void DoStart() override { ++start_count_; }
  void DoSend(const speech::sonder::SonderRequest& request, bool is_first,
              bool is_last) override {
    sent_.push_back({request, is_first, is_last});
  }

  const std::string address_;
  const std::string token_;
  ScriptedTransportFactory* const factory_;
  int start_count_ = 0;
  std::vector<Sent> sent_;
};

class ScriptedTransportFactory : public TransportFactory {
 public:
  ScriptedTransportFactory();
  ~ScriptedTransportFactory() override;

  std::unique_ptr<Transport> Create(Transport::StreamHandler* stream_handler,
                                    const std::string& server_address,
                                    const std::string& access_token) override;

  // Transports made so far, in order; null once destroyed.
  const std::vector<ScriptedTransport*>& created() const { return created_; }
  int created_count() const { return static_cast<int>(created_.size()); }
  // The most recently made transport, or null when it is gone.
  ScriptedTransport* last() const { return created_.empty() ? nullptr : created_.back(); }

 private:
  friend class ScriptedTransport;
  void Forget(ScriptedTransport* transport);

  std::vector<ScriptedTransport*> created_;
};

}  // namespace test
}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TESTING_SCRIPTED_TRANSPORT_H_
