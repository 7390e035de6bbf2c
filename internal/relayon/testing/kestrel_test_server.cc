/*
 * Two layers share this code. KestrelPeer and KestrelTestServer give a script blocking,
 * time-limited reads on one connection; KestrelService supplies its own script, Serve, which logs
 * a client in and then alternates between sending queued messages and reading what the client
 * wrote. The test thread and the server thread meet only in the service's queues, counters and
 * request flags, all guarded by lock_. A message stays queued until the client acknowledges a
 * stream id at or above its own, so it survives a lost connection.
 */
#include "internal/relayon/testing/kestrel_test_server.h"

#include <deque>

#include "internal/relayon/connection_handler.h"
#include "internal/relayon/kestrel.pb.h"

namespace vocari_client {
namespace relayon {
namespace test {

namespace {

// Applies to each single read, so a frame that trickles in byte by byte can take longer than this
// in total.
constexpr base::TimeDelta kReadTimeout = base::Seconds(15);
// The largest body the stand-in accepts from the client.
constexpr uint64_t kMaxBody = 64 * 1024;

}  // namespace

// The version is handed back unchecked, so the script decides what to accept. The frame after it
// must carry tag 2, the login request.
bool KestrelPeer::ReadLogin(uint8_t* version, kestrel_proto::LoginRequest* login) {
  std::string byte;
  if (!stream_->ReadExactly(1, &byte, kReadTimeout))
    return false;
  *version = static_cast<uint8_t>(byte[0]);
  uint8_t tag = 0;
  std::string body;
  return ReadFrame(&tag, &body) && tag == 2 && login->ParseFromString(body);
}

bool KestrelPeer::ReadFrame(uint8_t* tag, std::string* body) {
  std::string head;
  if (!stream_->ReadExactly(1, &head, kReadTimeout))
    return false;
  *tag = static_cast<uint8_t>(head[0]);
  uint64_t size = 0;
  // Varint size, low seven bits first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The shift test comes
  // before the read, so a sixth size byte is refused without waiting for it.
  for (int shift = 0;; shift += 7) {
    std::string byte;
    if (shift > 28 || !stream_->ReadExactly(1, &byte, kReadTimeout))
      return false;
    const uint8_t b = static_cast<uint8_t>(byte[0]);
    size |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80))
      break;
  }
  // Checked before the body is read, so an oversized claim costs neither memory nor a wait.
  if (size > kMaxBody)
    return false;
  body->clear();
  return size == 0 || stream_->ReadExactly(size, body, kReadTimeout);
}

void KestrelPeer::WaitForClose(base::TimeDelta timeout) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  std::string ignored;
  // Each read gets only the time left until the deadline, so a client that keeps sending cannot
  // extend the wait. What arrives is discarded.
  while (base::TimeTicks::Now() < deadline) {
    ignored.clear();
    if (!stream_->ReadSome(&ignored, 4096, deadline - base::TimeTicks::Now()))
      return;
  }
}

// static
std::unique_ptr<KestrelTestServer> KestrelTestServer::Start(const std::string& certificate_path,
                                                            const std::string& key_path,
                                                            Script script, std::string* error) {
  auto server = net::test::RawHttpServer::StartTlsStream(
      certificate_path, key_path,
      [script](net::test::RawHttpServer::Stream& stream) {
        // The peer only borrows the stream and lasts for this one callback, so a script must not
        // keep a reference to it. The script itself is captured by value because it is needed
        // after Start returns.
        KestrelPeer peer(&stream);
        script(peer);
      },
      error);
  if (!server)
    return nullptr;
  return std::unique_ptr<KestrelTestServer>(new KestrelTestServer(std::move(server)));
}

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client

namespace vocari_client {
namespace relayon {
namespace test {

namespace {

constexpr base::TimeDelta kPollInterval = base::Milliseconds(20);

// Cuts one frame off the front of |buffer|; false when it holds no whole frame yet,
// or (with |*bad| set) when the frame is larger than the stand-in accepts.
bool TakeFrame(std::string* buffer, uint8_t* tag, std::string* body, bool* bad) {
  // The shortest frame is a tag and a one-byte size. Until a frame is whole the buffer is left
  // untouched, so the next call starts again from its tag.
  if (buffer->size() < 2)
    return false;
  uint64_t size = 0;
  size_t at = 1;
  for (int shift = 0;; shift += 7) {
    if (at >= buffer->size())
      return false;
    if (shift > 28) {
      *bad = true;
      return false;
    }
    const uint8_t b = static_cast<uint8_t>((*buffer)[at++]);
    size |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80))
      break;
  }
  // Comes before the test for missing body bytes; otherwise the caller would keep buffering
  // towards a body it is going to refuse.
  if (size > kMaxBody) {
    *bad = true;
    return false;
  }
  if (buffer->size() - at < size)
    return false;
  *tag = static_cast<uint8_t>((*buffer)[0]);
  *body = buffer->substr(at, size);
  // With 03 02 AA BB 04 in the buffer, size is 2 and at is 2, so four bytes go and 04 stays as the
  // start of the next frame.
  buffer->erase(0, at + size);
  return true;
}

}  // namespace

// static
std::unique_ptr<KestrelService> KestrelService::Start(const std::string& certificate_path,
                                                      const std::string& key_path,
                                                      int32_t heartbeat_interval_ms,
                                                      std::string* error) {
  std::unique_ptr<KestrelService> service(new KestrelService(heartbeat_interval_ms));
  // The script holds a plain pointer to the heap object, which stays valid when the unique_ptr is
  // moved to the caller. The destructor ends the server before that object goes.
  KestrelService* self = service.get();
  service->server_ = KestrelTestServer::Start(
      certificate_path, key_path, [self](KestrelPeer& peer) { self->Serve(peer); }, error);
  if (!service->server_)
    return nullptr;
  return service;
}

KestrelService::~KestrelService() {
  // server_ is declared before the lock and the queues, so default destruction would remove those
  // first, while Serve may still be using them.
  server_.reset();
}

// Pairs are kept in a set: adding one twice changes nothing, and one login id may have several
// tokens.
void KestrelService::AddCredentials(uint64_t login_id, uint64_t login_token) {
  std::lock_guard<std::mutex> hold(lock_);
  credentials_.insert({login_id, login_token});
}

// The frame is encoded now and only queued; Serve picks it up on its next pass, or after the next
// login when no client is connected.
void KestrelService::Push(uint64_t login_id, const std::string& id, const std::string& from,
                          const std::string& category, const std::string& raw_data) {
  std::lock_guard<std::mutex> hold(lock_);
  Entry entry;
  entry.id = id;
  entry.frame = KestrelFrame(kDataMessageStanzaTag,
                             GoldenDataMessage(id, from, category, {{"id", id}}, raw_data));
  queues_[login_id].push_back(entry);
}

void KestrelService::PushWithAppData(
    uint64_t login_id, const std::string& id, const std::string& from, const std::string& category,
    const std::vector<std::pair<std::string, std::string>>& app_data, const std::string& raw_data) {
  // Pairs are not deduplicated: an "id" in app_data is sent as a second pair after this one.
  std::vector<std::pair<std::string, std::string>> pairs = {{"id", id}};
  pairs.insert(pairs.end(), app_data.begin(), app_data.end());
  std::lock_guard<std::mutex> hold(lock_);
  Entry entry;
  entry.id = id;
  entry.frame = KestrelFrame(kDataMessageStanzaTag,
                             GoldenDataMessage(id, from, category, pairs, raw_data));
  queues_[login_id].push_back(entry);
}

void KestrelService::DropConnection() {
  std::lock_guard<std::mutex> hold(lock_);
  drop_requested_ = true;
}

// Stays pending until there is an unsent message to cut, even across reconnects, unlike a drop
// request, which a new connection clears.
void KestrelService::CutNextMessage() {
  std::lock_guard<std::mutex> hold(lock_);
  cut_requested_ = true;
}

KestrelService::Counts KestrelService::counts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return counts_;
}

std::vector<std::string> KestrelService::acknowledged() const {
  std::lock_guard<std::mutex> hold(lock_);
  return acknowledged_;
}

size_t KestrelService::queued(uint64_t login_id) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(login_id);
  return it == queues_.end() ? 0 : it->second.size();
}

// The caller must hold lock_. Acknowledgements are cumulative: 3 removes entries sent as 2 and 3,
// and keeps one sent as 4 as well as unsent ones, whose id is 0.
void KestrelService::Acknowledge(uint64_t login_id, int32_t stream_id) {
  std::vector<Entry>& queue = queues_[login_id];
  for (auto it = queue.begin(); it != queue.end();) {
    if (it->stream_id > 0 && it->stream_id <= stream_id) {
      acknowledged_.push_back(it->id);
      it = queue.erase(it);
    } else {
      ++it;
    }
  }
}

void KestrelService::Serve(KestrelPeer& peer) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++counts_.connections;
    // A drop requested before this connection was meant for an earlier one and must not end the
    // new one.
    drop_requested_ = false;
  }
  uint8_t version = 0;
  kestrel_proto::LoginRequest login;
  if (!peer.ReadLogin(&version, &login))
    return;
  uint64_t login_id = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    bool accepted = false;
    for (const auto& credentials : credentials_) {
      // The login carries both numbers as decimal text, so they are compared as strings.
      if (login.user() == std::to_string(credentials.first) &&
          login.auth_token() == std::to_string(credentials.second)) {
        accepted = true;
        login_id = credentials.first;
      }
    }
    if (!accepted) {
      ++counts_.refused_logins;
      return;
    }
    ++counts_.logins;
    // A new connection sends everything not acknowledged again.
    for (Entry& entry : queues_[login_id])
      entry.stream_id = 0;
  }
  if (!peer.Write("\x2a" + KestrelFrame(kLoginResponseTag,
                                         GoldenLoginResponse("login-ok", heartbeat_interval_ms_))))
    return;
  // Each frame sent takes the next number. After the login response, a message is 2, a heartbeat
  // ack 3 and the next message 4; a client that then reports 3 has confirmed the first message and
  // the heartbeat ack.
  int32_t stream_id = 1;  // The login response.
  // Stream ids of heartbeat acks sent and not yet acknowledged, oldest first.
  std::deque<int32_t> unread_heartbeat_acks;
  std::string buffer;
  for (;;) {
    std::string out;
    bool cut = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (drop_requested_) {
        drop_requested_ = false;
        return;
      }
      for (Entry& entry : queues_[login_id]) {
        if (entry.stream_id != 0)
          continue;
        if (cut_requested_) {
          cut_requested_ = false;
          // A 40-byte frame goes out as its first 20 bytes, after any whole frames already in
          // |out|. Its stream id stays 0, so it remains queued and is sent whole on the next
          // connection.
          out += entry.frame.substr(0, entry.frame.size() / 2);
          cut = true;
          break;
        }
        entry.stream_id = ++stream_id;
        out += entry.frame;
      }
    }
    // Written after the lock is released, so a slow client does not block the test's calls. If the
    // write fails, the next login resets the stream ids and the messages go out again.
    if (!out.empty() && !peer.Write(out))
      return;
    if (cut)
      return;
    const base::TimeTicks deadline = base::TimeTicks::Now() + kPollInterval;
    if (!peer.ReadSome(&buffer, kPollInterval)) {
      // ReadSome returns false both on a timeout and on a close; coming back before the deadline
      // tells the close apart.
      if (base::TimeTicks::Now() < deadline)
        return;  // The client went away.
      continue;
    }
    uint8_t tag = 0;
    std::string body;
    bool bad = false;
    // One read may bring several frames, or part of one; the remainder waits in |buffer| for the
    // next pass.
    while (TakeFrame(&buffer, &tag, &body, &bad)) {
      int32_t acknowledged = -1;
      if (tag == kIqStanzaTag) {
        kestrel_proto::IqStanza iq;
        if (iq.ParseFromString(body) && iq.has_last_stream_id_received())
          acknowledged = iq.last_stream_id_received();
      } else if (tag == kHeartbeatPingTag) {
        kestrel_proto::HeartbeatPing ping;
        if (ping.ParseFromString(body) && ping.has_last_stream_id_received())
          acknowledged = ping.last_stream_id_received();
        {
          std::lock_guard<std::mutex> hold(lock_);
          ++counts_.heartbeats;
        }
        if (!peer.Write(KestrelFrame(kHeartbeatAckTag, "")))
          return;
        unread_heartbeat_acks.push_back(++stream_id);
      }
      // -1 means the frame carried no acknowledgement. A 0 gets through but removes nothing, as
      // real stream ids start at 1.
      if (acknowledged >= 0) {
        std::lock_guard<std::mutex> hold(lock_);
        Acknowledge(login_id, acknowledged);
        while (!unread_heartbeat_acks.empty() && unread_heartbeat_acks.front() <= acknowledged) {
          unread_heartbeat_acks.pop_front();
          ++counts_.heartbeat_acks_read;
        }
      }
    }
    // Tested after the loop, so whole frames ahead of the bad one still take effect.
    if (bad)
      return;
  }
}

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client
