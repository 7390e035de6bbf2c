/*
 * Plays scripted answers back through the HttpConnection interface and records what the caller
 * asked for. Create reserves a record and hands out a connection bound to it by index; the
 * connection's setters fill that record, Start takes the next scripted answer and delivers it to
 * the delegate, and Close ends the connection. The factory's mutex guards the script, the records
 * and the counters, and is released before any delegate call. Connections keep a plain pointer to
 * the factory, so it must outlive them.
 */
#include "internal/net/http/testing/scripted_http_connection_factory.h"

#include <algorithm>

#include "base/bind.h"
#include "base/location.h"

namespace vocari_client {
namespace net {
namespace test {

// The piece size stays 0, so a test that wants the body split sets partial_piece_size on the
// result.
ScriptedHttpResponse ScriptedHttpResponse::Complete(int status, std::string body,
                                                    std::string headers) {
  ScriptedHttpResponse r;
  r.kind = Kind::kComplete;
  r.http_status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

ScriptedHttpResponse ScriptedHttpResponse::NetworkError(int code, std::string message) {
  ScriptedHttpResponse r;
  r.kind = Kind::kNetworkError;
  r.error_code = code;
  r.message = std::move(message);
  return r;
}

ScriptedHttpResponse ScriptedHttpResponse::NoAnswer() {
  ScriptedHttpResponse r;
  r.kind = Kind::kNoAnswer;
  return r;
}

// Lives on the heap and deletes itself in Close; the private destructor keeps others from deleting
// it. The delegate is not owned and must stay valid until OnConnectionDestroyed returns.
class ScriptedHttpConnectionFactory::Connection : public HttpConnection {
 public:
  Connection(ScriptedHttpConnectionFactory* factory, Delegate* delegate, size_t index)
      : factory_(factory), delegate_(delegate), index_(index) {}

  void SetRequest(const std::string& url, Method method) override {
    Update([&](RecordedHttpRequest* r) {
      r->url = url;
      r->method = method;
    });
  }
  void AddHeader(const std::string& name, const std::string& value) override {
    Update([&](RecordedHttpRequest* r) { r->headers.emplace_back(name, value); });
  }
  void SetUploadContent(const std::string& content, const std::string& content_type) override {
    Update([&](RecordedHttpRequest* r) {
      r->upload_content = content;
      r->content_type = content_type;
      r->chunked = false;
    });
  }
  // Fixed and chunked uploads exclude each other and the later call decides: this one drops a
  // fixed body set before, while SetUploadContent turns chunked off again.
  void SetChunkedUploadContentType(const std::string& content_type) override {
    Update([&](RecordedHttpRequest* r) {
      r->upload_content.clear();
      r->content_type = content_type;
      r->chunked = true;
    });
  }
  void EnableHeaderResponse() override { header_response_ = true; }
  void EnablePartialResponse() override { partial_response_ = true; }
  void SetLimits(const Limits& limits) override {
    Update([&](RecordedHttpRequest* r) { r->limits = limits; });
  }

  void Start() override {
    Update([&](RecordedHttpRequest* r) { r->started = true; });
    // The answer is taken at Start, not at creation, so the script follows the order in which
    // connections are started.
    ScriptedHttpResponse response = factory_->NextResponse();
    base::scoped_refptr<base::SequencedTaskRunner> runner;
    {
      // The runner is copied under the lock and used after its release, so neither posting nor
      // answering happens with the mutex held.
      std::lock_guard<std::mutex> hold(factory_->lock_);
      runner = factory_->answer_runner_;
    }
    if (runner) {
      // The task holds a bare pointer and nothing cancels it, so it has to run before Close.
      runner->PostTask(FROM_HERE, base::BindOnce(&Connection::Answer, base::Unretained(this),
                                                 std::move(response)));
      return;
    }
    // The delegate may close the connection in its final callback, which deletes this object, so
    // no member may be used after this call.
    Answer(response);
  }

  // Closing from OnHeaderResponse or OnPartialResponse is not allowed for, since later steps still
  // read members; the final callback is the last use of them.
  void Answer(const ScriptedHttpResponse& response) {
    switch (response.kind) {
      case ScriptedHttpResponse::Kind::kNoAnswer:
        return;
      case ScriptedHttpResponse::Kind::kNetworkError:
        delegate_->OnNetworkError(response.error_code, response.message);
        return;
      case ScriptedHttpResponse::Kind::kComplete:
        break;
    }
    // An empty body skips the early header callback, and the headers arrive with the completion
    // alone.
    if (header_response_ && !response.body.empty()) delegate_->OnHeaderResponse(response.headers);
    if (partial_response_) {
      // Size 0 means the whole body at once, and the minimum of 1 keeps the loop step above zero.
      // A 5-byte body with size 2 arrives as 2, 2 and 1 bytes.
      const size_t piece = response.partial_piece_size ? response.partial_piece_size
                                                       : std::max<size_t>(response.body.size(), 1);
      for (size_t i = 0; i < response.body.size(); i += piece) {
        delegate_->OnPartialResponse(response.body.substr(i, piece));
      }
      // The body has already gone out in pieces, so passing it here would deliver it twice.
      delegate_->OnCompleteResponse(response.http_status, response.headers, "");
    } else {
      delegate_->OnCompleteResponse(response.http_status, response.headers, response.body);
    }
  }

  void Pause() override {
    Update([&](RecordedHttpRequest* r) { ++r->pauses; });
  }
  void Resume() override {
    Update([&](RecordedHttpRequest* r) { ++r->resumes; });
  }
  // Chunks are joined: "ab" then "c" is recorded as "abc", without the boundaries or the
  // last-chunk mark.
  void UploadData(const std::string& data, bool is_last_chunk) override {
    Update([&](RecordedHttpRequest* r) { r->uploaded_chunks += data; });
  }

  void Close() override {
    Update([&](RecordedHttpRequest* r) { r->closed = true; });
    {
      // Update has released the mutex by now; std::mutex is not recursive, so nesting the two
      // would deadlock. The count rises before the callback, so a delegate that reads closed_count
      // there sees this connection included.
      std::lock_guard<std::mutex> hold(factory_->lock_);
      ++factory_->closed_;
    }
    delegate_->OnConnectionDestroyed();
    delete this;
  }

 private:
  ~Connection() override = default;

  // Runs f on this connection's record with the mutex held, so f must not call the factory's
  // locking methods or the delegate.
  template <typename F>
  void Update(F f) {
    std::lock_guard<std::mutex> hold(factory_->lock_);
    f(&factory_->requests_[index_]);
  }

  ScriptedHttpConnectionFactory* const factory_;
  Delegate* const delegate_;
  // An index rather than a pointer, because adding a record for another connection can move the
  // vector's elements.
  const size_t index_;
  // These two flags are not guarded by the mutex; set them before Start, as Answer may read them
  // on the runner's thread.
  bool header_response_ = false;
  bool partial_response_ = false;
};

ScriptedHttpConnectionFactory::ScriptedHttpConnectionFactory() = default;
ScriptedHttpConnectionFactory::~ScriptedHttpConnectionFactory() = default;

void ScriptedHttpConnectionFactory::AddResponse(ScriptedHttpResponse response) {
  std::lock_guard<std::mutex> hold(lock_);
  responses_.push_back(std::move(response));
}

void ScriptedHttpConnectionFactory::set_answer_task_runner(
    base::scoped_refptr<base::SequencedTaskRunner> runner) {
  std::lock_guard<std::mutex> hold(lock_);
  answer_runner_ = std::move(runner);
}

void ScriptedHttpConnectionFactory::set_default_response(ScriptedHttpResponse response) {
  std::lock_guard<std::mutex> hold(lock_);
  default_response_ = std::move(response);
}

// Returns a copy, so the caller's snapshot does not change while connections go on recording.
std::vector<RecordedHttpRequest> ScriptedHttpConnectionFactory::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

int ScriptedHttpConnectionFactory::created_count() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Records are never removed, so closed connections still count here.
  return static_cast<int>(requests_.size());
}

int ScriptedHttpConnectionFactory::started_count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(
      std::count_if(requests_.begin(), requests_.end(),
                    [](const RecordedHttpRequest& r) { return r.started; }));
}

int ScriptedHttpConnectionFactory::closed_count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return closed_;
}

HttpConnection* ScriptedHttpConnectionFactory::Create(HttpConnection::Delegate* delegate) {
  size_t index;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Reading the size and adding the record under one lock gives concurrent callers different
    // indexes.
    index = requests_.size();
    requests_.emplace_back();
  }
  return new Connection(this, delegate, index);
}

ScriptedHttpResponse ScriptedHttpConnectionFactory::NextResponse() {
  std::lock_guard<std::mutex> hold(lock_);
  // The default is copied, not consumed, so it serves any number of starts: with two scripted
  // answers, the third start and later ones get it.
  if (responses_.empty()) return default_response_;
  ScriptedHttpResponse r = std::move(responses_.front());
  responses_.pop_front();
  return r;
}

}  // namespace test
}  // namespace net
}  // namespace vocari_client
