// Test support: an HttpConnectionFactory whose connections answer with canned
// results instead of talking to a server, and record what they were asked to send.
//
// A connection answers inside Start, synchronously on the caller's thread, or from
// a given task runner, with the next scripted response (or the default one); a
// response of kind kNoAnswer leaves it running until Close. With an answer runner,
// the test must let the answer run before it closes the connection. Thread-safe: connections may be made and used on any
// thread; the recorded requests are read from the test thread.
#ifndef INTERNAL_NET_HTTP_TESTING_SCRIPTED_HTTP_CONNECTION_FACTORY_H_
#define INTERNAL_NET_HTTP_TESTING_SCRIPTED_HTTP_CONNECTION_FACTORY_H_

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/net/http/http_connection.h"

namespace vocari_client {
namespace net {
namespace test {

struct ScriptedHttpResponse {
  enum class Kind { kComplete, kNetworkError, kNoAnswer };

  static ScriptedHttpResponse Complete(int status, std::string body = "",
                                       std::string headers = "");
  static ScriptedHttpResponse NetworkError(int code, std::string message);
  static ScriptedHttpResponse NoAnswer();

  Kind kind = Kind::kComplete;
  int http_status = 200;
  std::string headers;
  std::string body;
  int error_code = 0;
  std::string message;
  // With EnablePartialResponse, the body arrives in pieces of this size (0: one).
  size_t partial_piece_size = 0;
};

// What a connection was asked to send.
struct RecordedHttpRequest {
  std::string url;
  HttpConnection::Method method = HttpConnection::GET;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string upload_content;
  std::string content_type;
  bool chunked = false;
  std::string uploaded_chunks;
  // The bounds last set; all zero when none were.
  HttpConnection::Limits limits;
  bool started = false;
  bool closed = false;
  // Flow-control calls, counted.
  int pauses = 0;
  int resumes = 0;
};

class ScriptedHttpConnectionFactory : public HttpConnectionFactory {
 public:
  ScriptedHttpConnectionFactory();
  ~ScriptedHttpConnectionFactory() override;

  // Where connections answer: inside Start (the default, null) or in a task
  // posted to |runner| (say, another thread's), as a real connection's worker.
  void set_answer_task_runner(base::scoped_refptr<base::SequencedTaskRunner> runner);

  // Answers of the next connections, in order; once used up, the default answer.
  void AddResponse(ScriptedHttpResponse response);
  void set_default_response(ScriptedHttpResponse response);

  // Requests of every connection made so far, in creation order.
  std::vector<RecordedHttpRequest> requests() const;
  int created_count() const;
  int started_count() const;
  // Connections closed (and destroyed).
  int closed_count() const;

  // HttpConnectionFactory:
  HttpConnection* Create(HttpConnection::Delegate* delegate) override;

 private:
  class Connection;
  friend class Connection;

  ScriptedHttpResponse NextResponse();

  mutable std::mutex lock_;
  std::deque<ScriptedHttpResponse> responses_;
  ScriptedHttpResponse default_response_;
  base::scoped_refptr<base::SequencedTaskRunner> answer_runner_;
  std::vector<RecordedHttpRequest> requests_;
  int closed_ = 0;
};

}  // namespace test
}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_HTTP_TESTING_SCRIPTED_HTTP_CONNECTION_FACTORY_H_
