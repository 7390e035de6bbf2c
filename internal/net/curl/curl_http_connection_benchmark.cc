// CurlHttpConnection against a plain libcurl easy loop with the same options and
// roots, over nginx HTTP/1.1 and HTTP/2; chunk upload latency to the server; and
// connection set-up with the shared root store against a fresh reader per handle.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/logging.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/testing/nginx_server.h"
#include "internal/net/testing/raw_http_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace net {
namespace {

// The TLS peer that the nginx benchmarks share. The authority stays here after setup because the
// fresh-store benchmark later asks it for its PEM.
struct Peers {
  std::unique_ptr<test::TestCertificateAuthority> authority;
  test::TestCertificate certificate;
  std::unique_ptr<test::NginxServer> nginx;
};

// Builds the peer on the first call and returns the same one afterwards; the initialiser of a
// local static runs once even with concurrent callers. The object is never deleted, so nginx
// serves until the process ends. A failed step stops the process through CHECK, so callers never
// see a half-built peer.
Peers* GetPeers() {
  static Peers* peers = [] {
    base::SetMinLogLevel(base::LOG_WARNING);
    auto* p = new Peers;
    std::string error;
    p->authority = test::TestCertificateAuthority::Create(test::TestKeyType::kEcP256,
                                                          "Bench CA", &error);
    CHECK(p->authority) << error;
    CHECK(p->authority->IssueServerCertificate({"localhost"}, test::TestKeyType::kEcP256,
                                               &p->certificate, &error))
        << error;
    test::NginxServer::Options options;
    options.certificate_path = p->certificate.certificate_path;
    options.key_path = p->certificate.key_path;
    options.server_directives = "    location = /hello { return 200 \"hello\"; }\n";
    p->nginx = test::NginxServer::Start(options, &error);
    CHECK(p->nginx) << error;
    // Must come before the first transfer, since nginx presents a certificate issued by this test
    // CA.
    CertReader::SetRootCertificatesForTesting(p->authority->certificate_pem());
    // PlainGet uses libcurl without a factory, so libcurl has to be initialised here when a filter
    // runs only the plain benchmarks.
    curl_global_init(CURL_GLOBAL_ALL);
    return p;
  }();
  return peers;
}

// Turns the delegate's callbacks into one blocking Wait. The result is the HTTP status, or the
// negated error code: 200 stays 200, libcurl's time-out 28 becomes -28 and the connection's own -1
// becomes 1, so a failure never reads as 200. Nothing resets it, so each exchange needs a new one.
class WaitingDelegate : public HttpConnection::Delegate {
 public:
  void OnHeaderResponse(const std::string&) override {}
  void OnPartialResponse(const std::string&) override {}
  void OnCompleteResponse(int status, const std::string&, const std::string&) override {
    Finish(status);
  }
  void OnNetworkError(int code, const std::string&) override { Finish(-code); }
  void OnConnectionDestroyed() override {}
  int Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate covers a result that arrives before Wait is called; without it that
    // notification would be lost.
    done_.wait(hold, [&] { return finished_; });
    return result_;
  }

 private:
  void Finish(int result) {
    std::lock_guard<std::mutex> hold(lock_);
    result_ = result;
    finished_ = true;
    done_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  int result_ = 0;
};

// Each iteration makes a new connection, so the time includes starting the worker, the TCP and TLS
// handshakes, the request, and joining the worker in Close. The argument picks the protocol: 2 is
// HTTP/2, 1 is HTTP/1.1.
void BM_CurlHttpConnectionGet(benchmark::State& state) {
  Peers* peers = GetPeers();
  const bool http2 = state.range(0) == 2;
  vocari_client::PowerManager power_manager(nullptr);
  vocari_client::PowerTaskRunnerFactory power(&power_manager);
  CurlHttpConnectionFactory factory(&power);
  const std::string url = peers->nginx->Url(http2, "localhost", "/hello");
  for (auto _ : state) {
    WaitingDelegate delegate;
    HttpConnection* connection = factory.Create(&delegate);
    connection->SetRequest(url, HttpConnection::GET);
    connection->Start();
    // SkipWithError does not leave the loop body, so Close still joins the worker before the
    // delegate goes out of scope.
    if (delegate.Wait() != 200) state.SkipWithError("request failed");
    connection->Close();
  }
}
BENCHMARK(BM_CurlHttpConnectionGet)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Returning the full size tells libcurl that all bytes were taken; a smaller number would abort
// the transfer with a write error.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

CURLcode SharedStore(CURL*, void* ctx, void*) {
  X509_STORE* store = AcquireSharedRootStore();
  // The set1 call takes a reference of its own, so the one acquired above is released here and the
  // store lives on with the context.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), store);
  X509_STORE_free(store);
  return CURLE_OK;
}

// A store of its own per handle, parsed from the whole built-in bundle (plus the
// test CA so that the peer verifies), as one reader per handle would do.
CURLcode FreshStore(CURL*, void* ctx, void* test_ca_pem) {
  X509_STORE* store = X509_STORE_new();
  for (const std::string_view pem :
       {GetRootCertificatesPem(), std::string_view(*static_cast<std::string*>(test_ca_pem))}) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Reads one certificate per turn and ends when no further one can be read. The store keeps its
    // own reference, hence the free after each add.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  // Unlike the set1 variant, this call takes over the caller's reference, so the store must not be
  // freed here.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ctx), store);
  return CURLE_OK;
}

// Makes one GET on a new easy handle, so no connection is reused between calls. Returns the HTTP
// status, or 0 when the transfer fails, which callers treat like any other status than 200.
long PlainGet(const std::string& url, bool http2, curl_ssl_ctx_callback callback, void* data) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
  // libcurl calls this while it sets up TLS, before the handshake, so the store it installs is the
  // one that verifies the peer.
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, callback);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, data);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgentStr);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// The baseline for BM_CurlHttpConnectionGet with the same argument: the same page and root store,
// but run on the calling thread with no worker or delegate.
void BM_PlainEasyGet(benchmark::State& state) {
  Peers* peers = GetPeers();
  const bool http2 = state.range(0) == 2;
  const std::string url = peers->nginx->Url(http2, "localhost", "/hello");
  for (auto _ : state) {
    if (PlainGet(url, http2, &SharedStore, nullptr) != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_PlainEasyGet)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Compare with BM_PlainEasyGet at argument 1: only the store callback differs, so the gap is the
// cost of parsing the bundle for each handle.
void BM_SetupWithFreshStorePerHandle(benchmark::State& state) {
  Peers* peers = GetPeers();
  std::string test_ca = peers->authority->certificate_pem();
  const std::string url = peers->nginx->Url(false, "localhost", "/hello");
  for (auto _ : state) {
    if (PlainGet(url, false, &FreshStore, &test_ca) != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_SetupWithFreshStorePerHandle)->Unit(benchmark::kMillisecond);

// Time from UploadData to the chunk's arrival at a raw server, per chunk.
void BM_UploadDataToServer(benchmark::State& state) {
  GetPeers();  // Quiet logging.
  auto server = test::RawHttpServer::Start(
      [](const test::RawHttpServer::Request&, const test::RawHttpServer::Writer& write) {
        write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      });
  vocari_client::PowerManager power_manager(nullptr);
  vocari_client::PowerTaskRunnerFactory power(&power_manager);
  CurlHttpConnectionFactory factory(&power);
  factory.set_allow_plain_http_for_testing(true);
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    WaitingDelegate delegate;
    HttpConnection* connection = factory.Create(&delegate);
    connection->SetRequest(server->Url("/upload"), HttpConnection::POST);
    connection->SetChunkedUploadContentType("audio/x-flac");
    connection->Start();
    std::vector<base::TimeTicks> sent;
    const size_t before = server->requests().size();
    for (int i = 0; i < 20; ++i) {
      sent.push_back(base::TimeTicks::Now());
      // The pause between chunks lets each travel alone; chunks queued together could reach the
      // server as one and upset the pairing by index below. The flag on chunk 19 ends the upload,
      // without which Wait would not return.
      connection->UploadData(std::string(640, 'a'), i == 19);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    delegate.Wait();
    connection->Close();
    const auto requests = server->requests();
    if (requests.size() <= before) continue;
    const auto& chunks = requests[before].chunks;
    for (size_t i = 0; i < std::min(chunks.size(), sent.size()); ++i) {
      latencies_ms.push_back((chunks[i].first - sent[i]).InMillisecondsF());
    }
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    // With 5 iterations of 20 chunks, all arriving separately, there are 100 samples: the median
    // is index 50 and the p99 index 99, the largest.
    state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["p99_ms"] = latencies_ms[std::min(latencies_ms.size() - 1,
                                                     latencies_ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_UploadDataToServer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace net
}  // namespace vocari_client
