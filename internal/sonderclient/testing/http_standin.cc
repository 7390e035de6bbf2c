#include "internal/sonderclient/testing/http_standin.h"

#include <cstring>

#include "base/strings/stringprintf.h"
#include "internal/sonderclient/transport/http_transport.h"
#include "internal/sonderclient/transport/payload_framing.h"

namespace vocari {
namespace test {

namespace {

using vocari_client::net::test::RawHttpServer;

constexpr base::TimeDelta kWaitBound = base::Seconds(20);

// While WaitFor runs a condition, the server's records as the condition sees
// them (the server's lock is held then, so they cannot be fetched again).
thread_local const std::vector<RawHttpServer::Request>* t_records_in_wait = nullptr;

std::vector<RawHttpServer::Request> Records(const RawHttpServer& server) {
  return t_records_in_wait ? *t_records_in_wait : server.requests();
}

// Returns the first match as it stands, without percent-decoding: "/x/up?pair=7&n=1" with "pair"
// gives "7". A missing field and an empty one both give "".
std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t query = target.find('?');
  if (query == std::string::npos) return "";
  size_t at = query + 1;
  while (at < target.size()) {
    size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string field = target.substr(at, end - at);
    if (field.rfind(name + "=", 0) == 0) return field.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

std::string LinkType(const std::string& target) {
  // The query is cut off first, so that a slash inside a query value is not taken for a path
  // separator.
  const std::string path = target.substr(0, target.find('?'));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::unique_ptr<HttpStandin> HttpStandin::Start() {
  std::unique_ptr<HttpStandin> standin(new HttpStandin());
  // The handler keeps this pointer beyond Start; it stays valid because the object is on the heap
  // and only its owner moves.
  HttpStandin* raw = standin.get();
  standin->server_ = RawHttpServer::StartConcurrent(
      [raw](const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
        raw->Handle(request, write);
      });
  if (!standin->server_) return nullptr;
  return standin;
}

// The server goes first, while the lock, scripts and counters its handler uses still exist.
HttpStandin::~HttpStandin() { server_.reset(); }

std::string HttpStandin::address() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

void HttpStandin::AddScript(Script script) {
  std::lock_guard<std::mutex> hold(lock_);
  scripts_.push_back(std::move(script));
}

void HttpStandin::OpenGate() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    gate_open_ = true;
  }
  // Gate and answer waits share this condition variable, so all waiters wake and each rechecks its
  // own predicate.
  answered_changed_.notify_all();
}

std::string HttpStandin::Frame(const google::protobuf::MessageLite& message) {
  std::string bytes;
  PayloadPacker packer(&bytes);
  packer.Pack(message);
  return bytes;
}

std::vector<HttpStandin::Link> HttpStandin::links() const {
  std::vector<Link> links;
  for (const RawHttpServer::Request& request : Records(*server_)) {
    if (request.head.empty()) continue;
    links.push_back({LinkType(request.target), request.target, QueryValue(request.target, "pair"),
                     request.head, request.complete});
  }
  return links;
}

std::vector<std::string> HttpStandin::pairs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pair_order_;
}

// Also works on an upload still in progress: it returns the frames that are whole so far. After
// the preamble, each frame is a four-byte big-endian length and that many message bytes, so 00 00
// 01 02 announces 258 bytes.
HttpStandin::Upload HttpStandin::ParseUpload(const RawHttpServer::Request& request) {
  Upload upload;
  upload.found = true;
  upload.complete = request.complete;
  for (const auto& chunk : request.chunks) upload.chunks.push_back(chunk.second);
  const std::string& body = request.body;
  if (body.size() < sizeof(kSonderStreamPreamble)) return upload;
  upload.preamble_ok = memcmp(body.data(), kSonderStreamPreamble, sizeof(kSonderStreamPreamble)) == 0;
  size_t at = sizeof(kSonderStreamPreamble);
  // |at| never passes the end of the body, so this unsigned subtraction cannot wrap.
  while (body.size() - at >= 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(body.data() + at);
    const size_t length = (static_cast<size_t>(b[0]) << 24) | (static_cast<size_t>(b[1]) << 16) |
                          (static_cast<size_t>(b[2]) << 8) | b[3];
    if (body.size() - at - 4 < length) break;
    speech::sonder::SonderRequest frame;
    if (!frame.ParseFromArray(body.data() + at + 4, static_cast<int>(length))) {
      upload.all_frames_parsed = false;
    }
    // A frame that fails to parse is still added, so the frame count matches what was sent.
    upload.frames.push_back(std::move(frame));
    at += 4 + length;
  }
  return upload;
}

HttpStandin::Upload HttpStandin::UplinkFrames(const std::string& pair) const {
  for (const RawHttpServer::Request& request : Records(*server_)) {
    if (LinkType(request.target) == "up" && QueryValue(request.target, "pair") == pair) {
      return ParseUpload(request);
    }
  }
  return Upload();
}

bool HttpStandin::WaitFor(const std::function<bool(const HttpStandin&)>& condition,
                          base::TimeDelta timeout) {
  // Every change of interest is a change of the request records.
  return server_->WaitForRequests(
      [&](const std::vector<RawHttpServer::Request>& records) {
        t_records_in_wait = &records;
        const bool holds = condition(*this);
        t_records_in_wait = nullptr;
        return holds;
      },
      timeout);
}

void HttpStandin::Handle(const RawHttpServer::Request& request, const RawHttpServer::Writer& write) {
  const std::string type = LinkType(request.target);
  const std::string pair = QueryValue(request.target, "pair");
  LinkReply reply;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (script_of_pair_.find(pair) == script_of_pair_.end()) {
      // The index is the number of pairs seen before: the first pair gets script 0, and its later
      // requests find the same one.
      script_of_pair_[pair] = pair_order_.size();
      pair_order_.push_back(pair);
    }
    const size_t script = script_of_pair_[pair];
    if (script < scripts_.size()) {
      const auto found = scripts_[script].find(type);
      // Copied out, so that the waits and writes below run without lock_. With no script or no
      // entry for this link type, the default reply stands.
      if (found != scripts_[script].end()) reply = found->second;
    }
  }

  if (reply.wait_frames > 0) {
    // The result is ignored: after the bound the reply goes out anyway, as with the two waits
    // below.
    server_->WaitForRequests(
        [&](const std::vector<RawHttpServer::Request>& requests) {
          for (const RawHttpServer::Request& r : requests) {
            if (LinkType(r.target) == "up" && QueryValue(r.target, "pair") == pair) {
              return static_cast<int>(ParseUpload(r).frames.size()) >= reply.wait_frames;
            }
          }
          return false;
        },
        kWaitBound);
  }
  if (reply.wait_other_link) {
    std::unique_lock<std::mutex> hold(lock_);
    answered_changed_.wait_for(hold, std::chrono::seconds(20),
                               [&] { return answered_[pair] > 0; });
  }

  if (reply.wait_gate) {
    std::unique_lock<std::mutex> hold(lock_);
    answered_changed_.wait_for(hold, std::chrono::seconds(20), [&] { return gate_open_; });
  }

  std::string head = base::StringPrintf("HTTP/1.1 %d Scripted\r\n", reply.status);
  for (const auto& header : reply.headers) head += header.first + ": " + header.second + "\r\n";
  head += "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  bool alive = write(head);
  for (const std::string& piece : reply.pieces) {
    // An empty piece would be written as a zero-size chunk, which ends a chunked body early. A
    // 26-byte piece is sent with the size line "1a".
    if (!alive || piece.empty()) continue;
    alive = write(base::StringPrintf("%zx\r\n", piece.size()) + piece + "\r\n");
  }
  if (alive) {
    // Without the final zero-size chunk the client cannot take the body as complete.
    if (reply.drop_connection) {
      write("");
    } else {
      write("0\r\n\r\n");
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Counted even when a write failed, so that the pair's other link does not sit out its whole
    // wait.
    ++answered_[pair];
  }
  answered_changed_.notify_all();
}

}  // namespace test
}  // namespace vocari
