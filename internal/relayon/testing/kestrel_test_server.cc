#include "internal/relayon/testing/kestrel_test_server.h"

#include "internal/relayon/kestrel.pb.h"

namespace vocari_client {
namespace relayon {
namespace test {

namespace {

constexpr base::TimeDelta kReadTimeout = base::Seconds(15);
// The largest body the stand-in accepts from the client.
constexpr uint64_t kMaxBody = 64 * 1024;

}  // namespace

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
  for (int shift = 0;; shift += 7) {
    std::string byte;
    if (shift > 28 || !stream_->ReadExactly(1, &byte, kReadTimeout))
      return false;
    const uint8_t b = static_cast<uint8_t>(byte[0]);
    size |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80))
      break;
  }
  if (size > kMaxBody)
    return false;
  body->clear();
  return size == 0 || stream_->ReadExactly(size, body, kReadTimeout);
}

void KestrelPeer::WaitForClose(base::TimeDelta timeout) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  std::string ignored;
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
