/*
 * Moves one exchange through its states and filters traffic both ways. Requests go down through
 * Send to DoSend, labelled by their place in the stream; events come up from the concrete
 * transport through the On methods and go to the handler until the state is COMPLETED. Both
 * directions share state_ without a lock, so these entry points first check that they run on the
 * constructing sequence.
 */
#include "internal/sonderclient/transport/transport.h"

#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "internal/sonderclient/proto/sonder.pb.h"

namespace vocari {

Transport::Transport(StreamHandler* stream_handler)
    : user_task_runner_(base::SequencedTaskRunnerHandle::Get()), stream_handler_(stream_handler) {
  CHECK(stream_handler_);
}

Transport::~Transport() = default;

bool Transport::CalledOnUserThread() const {
  return user_task_runner_->RunsTasksInCurrentSequence();
}

void Transport::Start() {
  CHECK(CalledOnUserThread());
  // Set before DoStart, so a transport that calls back into this class while opening finds
  // STARTED.
  state_ = STARTED;
  DoStart();
}

void Transport::Send(const speech::sonder::SonderRequest& request) {
  CHECK(CalledOnUserThread());
  if (state_ == UPSTREAM_CLOSED || state_ == COMPLETED) return;
  // The first request goes out without a look at its end_of_data, so is_first and is_last are
  // never both true.
  if (state_ == STARTED) {
    state_ = STREAMING;
    DoSend(request, /*is_first=*/true, /*is_last=*/false);
    return;
  }
  if (request.end_of_data()) {
    state_ = UPSTREAM_CLOSED;
    DoSend(request, false, true);
  } else {
    DoSend(request, false, false);
  }
}

void Transport::OnResponse(const speech::sonder::SonderResponse& response) {
  CHECK(CalledOnUserThread());
  if (state_ == COMPLETED) {
    LOG(WARNING) << "Received SonderResponse on a completed session, status="
                 << static_cast<int>(response.status());
    return;
  }
  if (response.status() == speech::sonder::SONDER_STATUS_DONE_SUCCESS ||
      response.status() == speech::sonder::SONDER_STATUS_DONE_ERROR) {
    // Completed before the handler runs, so a Send made from inside HandleResponse is already
    // dropped. The final response itself is still delivered below.
    state_ = COMPLETED;
  }
  stream_handler_->HandleResponse(response);
}

void Transport::OnConnectionUp() {
  CHECK(CalledOnUserThread());
  if (state_ == COMPLETED) {
    LOG(WARNING) << "Received connection up event on a completed session";
    return;
  }
  // A reconnected stream may report itself up again; the handler hears only the first report.
  if (connection_up_reported_) return;
  connection_up_reported_ = true;
  stream_handler_->OnConnectionUp();
}

void Transport::OnRetry() {
  CHECK(CalledOnUserThread());
  if (state_ == COMPLETED) {
    LOG(WARNING) << "Received retry event on a completed session";
    return;
  }
  stream_handler_->OnConnectionRetry();
}

void Transport::OnHttpError(const std::string& error_code, const std::string& message) {
  CHECK(CalledOnUserThread());
  if (state_ == COMPLETED) {
    LOG(WARNING) << "Received HTTP error on a completed session: " << message
                 << ", Sonder error code= " << error_code;
    return;
  }
  state_ = COMPLETED;
  stream_handler_->HandleCommunicationError(error_code, message);
}

}  // namespace vocari
