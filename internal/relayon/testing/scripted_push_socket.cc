/*
 * Implements both ends of an in-memory connection: the socket the client holds and the record the
 * test drives. Each points at the other; the socket registers itself in the record when built and
 * unregisters when destroyed, so the record must outlive it. Reads, writes and connects are
 * recorded at once, while their callbacks run from posted tasks. Inbound bytes, end of stream and
 * read errors wait in the record until a read is pending, whichever side comes first.
 */
#include "internal/relayon/testing/scripted_push_socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/weak_ptr.h"
#include "base/threading/thread_task_runner_handle.h"

namespace vocari_client {
namespace relayon {
namespace test {

class ScriptedPushSocket : public PushSocket {
 public:
  explicit ScriptedPushSocket(ScriptedConnection* connection) : connection_(connection) {
    connection_->socket_ = this;
  }
  ~ScriptedPushSocket() override { connection_->socket_ = nullptr; }

  void Connect(const std::string& host, int port, ConnectCallback callback) override {
    CHECK(!connection_->connect_requested_) << "Connect called twice";
    connection_->connect_requested_ = true;
    connection_->host_ = host;
    connection_->port_ = port;
    // The error is null unless the factory was told to fail this connect, and null reports
    // success.
    Post(base::BindOnce(
        [](ConnectCallback callback, std::unique_ptr<RelayonError> error) {
          std::move(callback).Run(std::move(error));
        },
        std::move(callback), std::move(connection_->connect_error_)));
  }

  void Read(char* buffer, int length, ReadCallback callback) override {
    CHECK(read_callback_.is_null()) << "A second read while one is outstanding";
    CHECK_GT(length, 0);
    read_buffer_ = buffer;
    read_length_ = length;
    read_callback_ = std::move(callback);
    connection_->read_requests_.push_back(length);
    // The callback must be stored by now, since MaybeCompleteRead does nothing without a pending
    // read. Bytes fed earlier complete this read without another Feed.
    connection_->MaybeCompleteRead();
  }

  void Write(const char* buffer, int length, WriteCallback callback) override {
    CHECK(write_callback_.is_null()) << "A second write while one is outstanding";
    // Recorded before the outcome is decided, so a write that is about to fail still shows up in
    // writes().
    connection_->writes_.emplace_back(buffer, static_cast<size_t>(length));
    write_callback_ = std::move(callback);
    // A scripted error takes precedence over holding and is moved out, so it fails one write only.
    if (connection_->write_error_) {
      Post(base::BindOnce(&ScriptedPushSocket::FinishWrite, weak_factory_.GetWeakPtr(),
                          std::move(connection_->write_error_)));
    } else if (!connection_->hold_writes_) {
      CompleteWrite();
    }
  }

  void CompleteWrite() {
    CHECK(!write_callback_.is_null()) << "No write to complete";
    // The callback stays set until the task runs, so write_pending() is still true right after
    // this call.
    Post(base::BindOnce(&ScriptedPushSocket::FinishWrite, weak_factory_.GetWeakPtr(),
                        std::unique_ptr<RelayonError>()));
  }

  bool read_pending() const { return !read_callback_.is_null(); }
  bool write_pending() const { return !write_callback_.is_null(); }

  void PostReadCompletion() {
    // Several feeds before the task runs share one completion: after Feed("ab") and Feed("cd"), a
    // pending read of 10 gets 4 bytes. A second task would find no callback to run.
    if (read_completion_posted_)
      return;
    read_completion_posted_ = true;
    Post(base::BindOnce(&ScriptedPushSocket::FinishRead, weak_factory_.GetWeakPtr()));
  }

 private:
  void Post(base::OnceClosure task) {
    base::ThreadTaskRunnerHandle::Get()->PostTask(FROM_HERE, std::move(task));
  }

  void FinishRead() {
    read_completion_posted_ = false;
    // The flag and the callback are cleared before the callback runs, so it can start the next
    // read.
    ReadCallback callback = std::move(read_callback_);
    // An error overtakes bytes already fed; those stay in inbound_ for a later read.
    if (connection_->read_error_) {
      std::move(callback).Run(-1, std::move(connection_->read_error_));
      return;
    }
    std::string& inbound = connection_->inbound_;
    if (!inbound.empty()) {
      // With 10 bytes fed and reads of 4, successive reads return 4, 4 and 2. What does not fit
      // stays queued.
      const size_t count = std::min(inbound.size(), static_cast<size_t>(read_length_));
      memcpy(read_buffer_, inbound.data(), count);
      inbound.erase(0, count);
      std::move(callback).Run(static_cast<int>(count), nullptr);
      return;
    }
    std::move(callback).Run(0, nullptr);  // End of stream.
  }

  void FinishWrite(std::unique_ptr<RelayonError> error) {
    WriteCallback callback = std::move(write_callback_);
    std::move(callback).Run(std::move(error));
  }

  ScriptedConnection* const connection_;
  char* read_buffer_ = nullptr;
  int read_length_ = 0;
  ReadCallback read_callback_;
  bool read_completion_posted_ = false;
  WriteCallback write_callback_;
  // Declared last so that it is destroyed first, which invalidates the weak pointers before the
  // other members go.
  base::WeakPtrFactory<ScriptedPushSocket> weak_factory_{this};
};

ScriptedConnection::~ScriptedConnection() = default;

std::string ScriptedConnection::written() const {
  std::string all;
  for (const std::string& write : writes_)
    all += write;
  return all;
}

bool ScriptedConnection::write_pending() const {
  return socket_ && socket_->write_pending();
}

bool ScriptedConnection::read_pending() const {
  return socket_ && socket_->read_pending();
}

void ScriptedConnection::Feed(const std::string& bytes) {
  inbound_ += bytes;
  MaybeCompleteRead();
}

void ScriptedConnection::EndStream() {
  // Never reset, so once the fed bytes are used up, later reads keep completing with 0 bytes
  // unless an error is scripted.
  end_of_stream_ = true;
  MaybeCompleteRead();
}

void ScriptedConnection::FailRead(std::unique_ptr<RelayonError> error) {
  read_error_ = std::move(error);
  MaybeCompleteRead();
}

void ScriptedConnection::FailNextWrite(std::unique_ptr<RelayonError> error) {
  write_error_ = std::move(error);
}

void ScriptedConnection::CompleteWrite() {
  CHECK(socket_) << "The socket is gone";
  socket_->CompleteWrite();
}

void ScriptedConnection::MaybeCompleteRead() {
  if (!socket_ || !socket_->read_pending())
    return;
  if (inbound_.empty() && !end_of_stream_ && !read_error_)
    return;
  socket_->PostReadCompletion();
}

ScriptedSocketFactory::ScriptedSocketFactory() = default;
ScriptedSocketFactory::~ScriptedSocketFactory() = default;

void ScriptedSocketFactory::FailNextConnect(std::unique_ptr<RelayonError> error) {
  next_connect_error_ = std::move(error);
}

std::unique_ptr<PushSocket> ScriptedSocketFactory::CreateSocket() {
  connections_.push_back(std::make_unique<ScriptedConnection>());
  // The vector holds pointers, so this address stays valid as more connections are added.
  ScriptedConnection* connection = connections_.back().get();
  connection->connect_error_ = std::move(next_connect_error_);
  return std::make_unique<ScriptedPushSocket>(connection);
}

}  // namespace test
}  // namespace relayon
}  // namespace vocari_client
