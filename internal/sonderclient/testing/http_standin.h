// Test support: a local stand-in of the speech service's HTTP endpoint, built on
// the scripted raw HTTP/1.1 server (plain http on 127.0.0.1, every connection
// served at once).
//
// Each attempt of a transport is a pair of POSTs, "/up" and "/down", joined by
// their "pair=" parameter. The stand-in records every request (URL, headers, pair
// id); UplinkFrames parses an uplink's chunked upload as it has arrived so far:
// it checks the 10-byte preamble, then unpacks the 4-byte big-endian frames.
//
// Answers follow one script per attempt, taken in order of the pairs' arrival.
// A script says, for each link, what to answer and when: a status, extra headers,
// a body written in chosen pieces (so frames can be split at any byte offset), or
// a connection dropped mid-body. A link without a script answers 200 with an empty
// body once its request is complete. Tests wait with WaitFor, bounded in time.
#ifndef INTERNAL_SONDERCLIENT_TESTING_HTTP_STANDIN_H_
#define INTERNAL_SONDERCLIENT_TESTING_HTTP_STANDIN_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/time/time.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/sonderclient/proto/sonder.pb.h"

namespace vocari {
namespace test {

class HttpStandin {
 public:
  struct LinkReply {
    // Before answering: wait until the pair's uplink carried this many frames.
    int wait_frames = 0;
    // Before answering: wait until the other link of the pair has been answered.
    bool wait_other_link = false;
    // Before answering: wait until the test calls OpenGate().
    bool wait_gate = false;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body, written piece by piece as chunks of a chunked response.
    std::vector<std::string> pieces;
    // Close the connection after the pieces, without ending the body.
    bool drop_connection = false;
  };
  // Per link ("up" or "down").
  using Script = std::map<std::string, LinkReply>;

  struct Link {
    std::string type;  // "up" or "down".
    std::string target;
    std::string pair;
    std::string head;
    bool complete = false;
  };

  // Null when no socket could be bound.
  static std::unique_ptr<HttpStandin> Start();
  ~HttpStandin();

  // "http://127.0.0.1:<port>".
  std::string address() const;

  void AddScript(Script script);
  // Lets every reply that waits for the gate go ahead.
  void OpenGate();

  std::vector<Link> links() const;
  // Pair ids in order of arrival.
  std::vector<std::string> pairs() const;

  // The uplink of |pair| as received so far: whether the preamble was right and
  // the whole frames, each parsed (unparsable frames are reported as false).
  struct Upload {
    bool found = false;
    bool preamble_ok = false;
    std::vector<std::string> chunks;
    std::vector<speech::sonder::SonderRequest> frames;
    bool all_frames_parsed = true;
    bool complete = false;
  };
  Upload UplinkFrames(const std::string& pair) const;

  bool WaitFor(const std::function<bool(const HttpStandin&)>& condition,
               base::TimeDelta timeout = base::Seconds(20));

  // Frames |message| as the service does.
  static std::string Frame(const google::protobuf::MessageLite& message);

 private:
  HttpStandin() = default;
  void Handle(const vocari_client::net::test::RawHttpServer::Request& request,
              const vocari_client::net::test::RawHttpServer::Writer& write);
  static Upload ParseUpload(const vocari_client::net::test::RawHttpServer::Request& request);

  std::unique_ptr<vocari_client::net::test::RawHttpServer> server_;
  mutable std::mutex lock_;
  std::vector<Script> scripts_;
  std::map<std::string, size_t> script_of_pair_;
  std::vector<std::string> pair_order_;
  std::map<std::string, int> answered_;  // Links answered per pair.
  std::condition_variable answered_changed_;
  bool gate_open_ = false;
};

}  // namespace test
}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TESTING_HTTP_STANDIN_H_
