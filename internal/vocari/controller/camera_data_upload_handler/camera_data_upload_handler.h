// Uploads a recorded video clip for the host as a one-off session with the speech
// service ("video-writer"): the same client as a conversation turn, always over the
// HTTP transport, carrying the host's already encoded bytes and expecting no answer
// but the outcome, which the host learns once through its completion callback.
//
// Made by the manager (CreateCameraDataUploadHandler) and owned by the host, which
// drives it with the operations below and finally destroys it with DeleteOnThread.
// The HTTP connection factory is borrowed and must outlive the handler; the handler
// owns its transport factory, the upload's client and the session delegate.
//
// Threading: all state lives on the manager thread (the task runner given at
// construction). Every operation may be called on any thread: off that thread it
// re-posts itself there under its own name, bound to the handler's weak pointer, so
// calls made after deletion are dropped. The client calls the session delegate there
// too, through the delegate's weak pointer; the completion callback runs there, at
// most once, with the first terminal outcome (true only for the service's success),
// and never when the handler is deleted first.
//
// CreateSonderClient must come before operations 3 to 6; before it they do nothing
// but log a WARNING naming themselves.
#ifndef INTERNAL_VOCARI_CONTROLLER_CAMERA_DATA_UPLOAD_HANDLER_CAMERA_DATA_UPLOAD_HANDLER_H_
#define INTERNAL_VOCARI_CONTROLLER_CAMERA_DATA_UPLOAD_HANDLER_CAMERA_DATA_UPLOAD_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/time/time.h"
#include "internal/vocari/config/internal_config.h"

namespace base {
class SequencedTaskRunner;
}  // namespace base

namespace vocari {
class HttpTransportFactory;
class SonderClient;
struct PlatformAudioFormat;
struct SonderClientConfig;
}  // namespace vocari

namespace vocari_client {

namespace net {
class HttpConnectionFactory;
}  // namespace net

class CameraDataUploadHandler {
 public:
  static constexpr char kServiceName[] = "video-writer";
  static constexpr char kUserAgent[] =
      "OrvaneTrillo/1.0.1 (Linux; Talora/5.0) ORVN/7 AppleWebKit/534.30 (KHTML, like Gecko)";
  static constexpr int32_t kPacketDurationMs = 100;
  static constexpr int32_t kMaxPacketBytes = 10240;

  // |config| is copied; |result| receives the outcome on |task_runner|'s thread.
  CameraDataUploadHandler(const InternalConfig& config,
                          net::HttpConnectionFactory* http_connection_factory,
                          base::OnceCallback<void(bool)> result,
                          base::scoped_refptr<base::SequencedTaskRunner> task_runner);
  CameraDataUploadHandler(const CameraDataUploadHandler&) = delete;
  CameraDataUploadHandler& operator=(const CameraDataUploadHandler&) = delete;
  // On the handler's thread. Ends an upload in progress without reporting it.
  virtual ~CameraDataUploadHandler();

  // The operations, in slot order.
  // Deletes the handler on its thread.
  virtual void DeleteOnThread();
  // Creates the upload's client, once per handler (later calls change nothing).
  // The upload starts at |timestamp_ms| less |duration| in whole milliseconds;
  // |kind| outside 1..8 is sent as 0; |flag| counts as set only when it is 1.
  virtual void CreateSonderClient(base::TimeDelta duration,
                                  const vocari::PlatformAudioFormat& audio_format,
                                  const std::string& first_text, const std::string& second_text,
                                  int64_t timestamp_ms, const std::string& upload_id,
                                  const std::string& third_text, int32_t kind, int32_t flag);
  // Already encoded bytes, sent in order.
  virtual void SendAudioData(std::unique_ptr<std::string> data);
  virtual void SetEndOfAudio();
  virtual void SendEndOfData();
  // A serialized speech-service request; what parses of it is sent.
  virtual void SendSonderRequest(const std::string& serialized_request);

  // Tests: the client's configuration, null before CreateSonderClient.
  const vocari::SonderClientConfig* sonder_client_config_for_testing() const;

 protected:
  // For test fakes: no transport, no delegate, nothing started.
  CameraDataUploadHandler();

 private:
  class UploadSessionDelegate;

  bool OnHandlerThread() const;
  // True when the client exists; else logs the WARNING naming |operation|.
  bool HasClient(const char* operation) const;

  const InternalConfig config_;
  // Destroyed after the client, which borrows it.
  std::unique_ptr<vocari::HttpTransportFactory> transport_factory_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::unique_ptr<UploadSessionDelegate> delegate_;
  std::unique_ptr<vocari::SonderClient> sonder_client_;
  base::WeakPtrFactory<CameraDataUploadHandler> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_CAMERA_DATA_UPLOAD_HANDLER_CAMERA_DATA_UPLOAD_HANDLER_H_
