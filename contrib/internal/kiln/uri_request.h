// A request that the optional debug facility received for a path registered through
// the manager's debug hooks. The library holds no implementation: the facility makes
// the requests and hands each to the path's handler, which owns it from then on and
// answers through it. Crosses the library boundary as a `UriRequestCStruct`.
//
// Whoever owns a request may call it on any one thread at a time.
#ifndef CONTRIB_INTERNAL_KILN_URI_REQUEST_H_
#define CONTRIB_INTERNAL_KILN_URI_REQUEST_H_

#include <cstdint>
#include <string>

namespace vocari_client {

class UriRequest {
 public:
  // Request methods.
  static constexpr int32_t kGet = 0;
  static constexpr int32_t kPost = 1;
  static constexpr int32_t kOther = 2;

  virtual ~UriRequest() = default;

  virtual int32_t GetMethod() = 0;
  // The path without the query.
  virtual std::string GetPath() = 0;
  virtual std::string GetBody() = 0;
  virtual bool HasQueryParameter(const std::string& name) = 0;
  // |value| is written only when the parameter is present.
  virtual bool GetQueryParameter(const std::string& name, std::string* value) = 0;
  virtual bool HasHeader(const std::string& name) = 0;
  // |value| is written only when the header is present.
  virtual bool GetHeader(const std::string& name, std::string* value) = 0;
  virtual void SetContentType(const std::string& type) = 0;
  virtual void SetResponseBody(const std::string& body) = 0;
  // An HTTP status code; 200 unless set.
  virtual void SetStatusCode(int32_t code) = 0;
  // One "Name: value" line.
  virtual void AddResponseHeader(const std::string& line) = 0;
  virtual void AppendResponseBody(const std::string& text) = 0;
  // Sends the response built so far; false when the peer is gone or it was sent.
  virtual bool SendResponse() = 0;
};

}  // namespace vocari_client

#endif  // CONTRIB_INTERNAL_KILN_URI_REQUEST_H_
