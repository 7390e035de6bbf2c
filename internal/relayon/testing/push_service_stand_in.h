// Test support: a stand-in of the push service's check-in and registration endpoints
// on 127.0.0.1 over TLS (the raw HTTP/1.1 test server), speaking the exchanges the
// push client sends.
//
// "/checkin" parses the request body as a check-in request, records it and answers
// with the credentials this stand-in issues (non-zero unless the test sets others).
// "/iid/register" checks the "TidLogin id:token" header against those credentials and
// the form (app, sender, device, X-scope=RELAYON, cliv, in that order), records it,
// and answers "token=..." or, when the test scripted one for the app id, that status
// and body. Anything else gets 404. Requests are served one at a time on the server's
// thread; the accessors take a lock and may be called from the test's thread.
#ifndef INTERNAL_RELAYON_TESTING_PUSH_SERVICE_STAND_IN_H_
#define INTERNAL_RELAYON_TESTING_PUSH_SERVICE_STAND_IN_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/net/testing/raw_http_server.h"

namespace vocari_client {
namespace relayon {
namespace test {

class PushServiceStandIn {
 public:
  struct Checkin {
    bool parsed = false;
    uint64_t login_id = 0;
    uint64_t login_token = 0;
  };
  struct Registration {
    std::string authorization;  // Lower-cased by the server.
    std::string body;
    std::string app;
    std::string sender;
    bool accepted = false;
  };

  // Null, with the reason in |*error|, as RawHttpServer::StartTls.
  static std::unique_ptr<PushServiceStandIn> Start(const std::string& certificate_path,
                                                   const std::string& key_path,
                                                   std::string* error);
  ~PushServiceStandIn();

  std::string checkin_url() const { return server_->Url("/checkin"); }
  std::string registration_url() const { return server_->Url("/iid/register"); }

  // The credentials check-in hands out and registration requires.
  void SetCredentials(uint64_t login_id, uint64_t login_token);
  uint64_t login_id() const;
  uint64_t login_token() const;
  // The token issued for |app_id|.
  static std::string TokenFor(const std::string& app_id) { return "reg-" + app_id + "-token"; }
  // The next registration of |app_id| is answered with |status| and |body|.
  void ScriptRegistrationReply(const std::string& app_id, int status, const std::string& body);

  std::vector<Checkin> checkins() const;
  std::vector<Registration> registrations() const;

 private:
  struct Reply {
    int status;
    std::string body;
  };

  PushServiceStandIn() = default;
  Reply Handle(const net::test::RawHttpServer::Request& request);

  std::unique_ptr<net::test::RawHttpServer> server_;
  mutable std::mutex lock_;
  uint64_t login_id_ = 4000000001ULL;
  uint64_t login_token_ = 0x7A11CE5EC2E7ULL;
  std::map<std::string, std::deque<Reply>> scripted_;
  std::vector<Checkin> checkins_;
  std::vector<Registration> registrations_;
};

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_TESTING_PUSH_SERVICE_STAND_IN_H_
