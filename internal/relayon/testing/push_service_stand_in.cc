/*
 * Answers two HTTPS endpoints, device check-in and app registration, from one set of credentials
 * that the test can change at any time. Each request goes through Handle, which records what
 * arrived and picks a reply under lock_; the server callback then formats that reply as HTTP
 * outside the lock. Check-in hands out the current login id and token, and registration demands
 * them back in its header and form, so a client has to check in before it registers.
 */
#include "internal/relayon/testing/push_service_stand_in.h"

#include <utility>

#include "internal/relayon/checkin.pb.h"

namespace vocari_client {
namespace relayon {
namespace test {

namespace {

// The default covers any other status that a test scripts.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Splits "a=1&b=2" into its (still encoded) pairs, in order.
std::vector<std::pair<std::string, std::string>> SplitForm(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t at = 0;
  // For "a=1&b=2" the pieces end at 3 and 7, and the loop stops when |at| reaches 8. Because the
  // test is <=, an empty body gives one empty pair and a trailing '&' adds one, which the caller's
  // field count then notices.
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos)
      end = body.size();
    const std::string field = body.substr(at, end - at);
    // Splits at the first '=', so a value may itself contain '='.
    const size_t equals = field.find('=');
    if (equals == std::string::npos)
      fields.emplace_back(field, "");
    else
      fields.emplace_back(field.substr(0, equals), field.substr(equals + 1));
    at = end + 1;
  }
  return fields;
}

}  // namespace

// static
std::unique_ptr<PushServiceStandIn> PushServiceStandIn::Start(const std::string& certificate_path,
                                                              const std::string& key_path,
                                                              std::string* error) {
  std::unique_ptr<PushServiceStandIn> stand_in(new PushServiceStandIn());
  // The callback keeps this plain pointer, which stays valid because the object is on the heap and
  // its destructor stops the server first.
  PushServiceStandIn* self = stand_in.get();
  stand_in->server_ = net::test::RawHttpServer::StartTls(
      certificate_path, key_path,
      [self](const net::test::RawHttpServer::Request& request,
             const net::test::RawHttpServer::Writer& write) {
        const Reply reply = self->Handle(request);
        // Content-Length counts bytes, so a serialized protobuf body with zero bytes in it is
        // described correctly.
        write(std::string("HTTP/1.1 ") + std::to_string(reply.status) + " " +
              ReasonPhrase(reply.status) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
      },
      error);
  if (!stand_in->server_)
    return nullptr;
  return stand_in;
}

PushServiceStandIn::~PushServiceStandIn() {
  // Stops the server thread before the state it uses goes.
  server_.reset();
}

// Both values change under one lock, so a request never sees a new id with an old token. A client
// still holding the old pair is refused at its next registration.
void PushServiceStandIn::SetCredentials(uint64_t login_id, uint64_t login_token) {
  std::lock_guard<std::mutex> hold(lock_);
  login_id_ = login_id;
  login_token_ = login_token;
}

uint64_t PushServiceStandIn::login_id() const {
  std::lock_guard<std::mutex> hold(lock_);
  return login_id_;
}

uint64_t PushServiceStandIn::login_token() const {
  std::lock_guard<std::mutex> hold(lock_);
  return login_token_;
}

// Replies queue up per app id and are used once each, in order; after the last one registration
// goes back to issuing a token.
void PushServiceStandIn::ScriptRegistrationReply(const std::string& app_id, int status,
                                                 const std::string& body) {
  std::lock_guard<std::mutex> hold(lock_);
  scripted_[app_id].push_back(Reply{status, body});
}

std::vector<PushServiceStandIn::Checkin> PushServiceStandIn::checkins() const {
  std::lock_guard<std::mutex> hold(lock_);
  return checkins_;
}

std::vector<PushServiceStandIn::Registration> PushServiceStandIn::registrations() const {
  std::lock_guard<std::mutex> hold(lock_);
  return registrations_;
}

PushServiceStandIn::Reply PushServiceStandIn::Handle(
    const net::test::RawHttpServer::Request& request) {
  // Held for the whole request, so the credentials checked and the record written belong to the
  // same moment.
  std::lock_guard<std::mutex> hold(lock_);
  if (request.method != "POST")
    return {404, ""};
  if (request.target == "/checkin") {
    Checkin checkin;
    checkin_proto::TaloraCheckinRequest parsed;
    // True only when the body parses and also carries the expected enum value; either failure
    // leads to the 400 below.
    checkin.parsed = parsed.ParseFromString(request.body) &&
                     parsed.talora_checkin().enum_12() == checkin_proto::TALORA_CHECKIN_ENUM12_4;
    checkin.login_id = static_cast<uint64_t>(parsed.login_id());
    checkin.login_token = parsed.login_token();
    // Recorded before the rejection, so a test can see malformed check-ins too.
    checkins_.push_back(checkin);
    if (!checkin.parsed)
      return {400, ""};
    checkin_proto::TaloraCheckinResponse reply;
    reply.set_bool_1(true);
    reply.set_login_id(login_id_);
    reply.set_login_token(login_token_);
    reply.set_string_11("stand-in-digest");
    return {200, reply.SerializeAsString()};
  }
  if (request.target == "/iid/register") {
    Registration registration;
    registration.authorization =
        net::test::RawHttpServer::HeaderValue(request.head, "Authorization");
    registration.body = request.body;
    const auto fields = SplitForm(request.body);
    const std::string id_text = std::to_string(login_id_);
    // Field order matters, and the count is tested first so that the indexing stays in range.
    // Values are compared as sent, without URL decoding; the app, sender and cliv values may be
    // anything.
    const bool form_ok = fields.size() == 5 && fields[0].first == "app" &&
                         fields[1].first == "sender" && fields[2].first == "device" &&
                         fields[2].second == id_text && fields[3].first == "X-scope" &&
                         fields[3].second == "RELAYON" && fields[4].first == "cliv";
    if (form_ok) {
      registration.app = fields[0].second;
      registration.sender = fields[1].second;
    }
    // With login id 7 and token 9 the header must read exactly "tidlogin 7:9".
    const bool authorized =
        registration.authorization == "tidlogin " + id_text + ":" + std::to_string(login_token_);
    Reply reply{200, ""};
    // Authorization is judged before the form, so a request wrong in both gets the 401. Neither
    // failure uses up a scripted reply.
    if (!authorized) {
      reply = {401, "Error=AUTHENTICATION_FAILED"};
    } else if (!form_ok) {
      // A form error travels with status 200, so a client has to read the body to notice it.
      reply = {200, "Error=INVALID_PARAMETERS"};
    } else if (!scripted_[registration.app].empty()) {
      reply = scripted_[registration.app].front();
      scripted_[registration.app].pop_front();
    } else {
      reply = {200, "token=" + TokenFor(registration.app)};
    }
    // A 200 alone does not count as accepted: the body must also start with "token=", which is
    // what rfind at position 0 tests. A scripted 200 with an "Error=" body is therefore recorded
    // as not accepted.
    registration.accepted = reply.status == 200 && reply.body.rfind("token=", 0) == 0;
    registrations_.push_back(registration);
    return reply;
  }
  return {404, ""};
}

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client
